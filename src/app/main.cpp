#include <chrono>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include "app/doctor.hpp"
#include "app/run.hpp"
#include "config/settings.hpp"
#include "log/console.hpp"
#include "net/ssl/context.hpp"

#if defined(KESTLE_JEMALLOC)
// kestle runs on jemalloc (see CMakeLists.txt): its background threads give
// pages that stay free back to the system within seconds, also when no
// request comes to prompt them, so resident memory falls again after a
// spike of connections. Pages stay for about a second after they come free
// (jemalloc's default is ten): idle HTTP/1.1 connections give back their
// coroutine frames when they park, and after a burst of them those pages
// otherwise stayed resident for up to ten seconds.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000";
}

namespace {

// OpenSSL's allocations get an arena of their own (see UseSideHeap). This
// runs before the program's other static initialisers (priority 101):
// some of them make OpenSSL allocate already (Asio's OpenSSL set-up), and
// after that its allocator can no longer change.
__attribute__((constructor(101))) void separateOpenSslHeap() { kestle::net::ssl::UseSideHeap(); }

}  // namespace
#endif

int main(int argc, char** argv) {
  using namespace kestle;
#if !defined(KESTLE_JEMALLOC)
  // Bodies pass through buffers of tens of KiB that come and go with every
  // request. With glibc's default thresholds each free at the top of the
  // heap gives the memory back and the next request asks for it again
  // (about a third of the CPU of a 64 KiB response here). Keeping up to
  // 4 MiB of free heap, and leaving only blocks from 1 MiB up to mmap,
  // stops that at the cost of a few MiB resident after a busy period.
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  // SIGINT and SIGTERM stop kestle; a parent that started it with them
  // blocked (the mask is inherited) must not make it unstoppable. Threads
  // started later inherit this mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  std::vector<std::string> args(argv + 1, argv + argc);

  // "doctor" as the very first argument (exact word) is the subcommand; after
  // flags it is a positional argument, which the proxy ignores.
  if (!args.empty() && args.front() == "doctor") {
    return app::runDoctor(std::span<const std::string>(args).subspan(1));
  }

  const auto started_at = std::chrono::system_clock::now();
  auto cfg = config::Load(argv[0], args);
  if (!cfg) {
    log::Errorf("kestle: {}", cfg.error());
    return 1;
  }
  auto result = app::run(*cfg, started_at);
  // Open connections and background tasks are not waited for: the process
  // ends at once, as an orderly stop promises.
  if (!result) {
    log::Errorf("kestle: {}", result.error());
    ::_exit(1);
  }
  ::_exit(0);
}
