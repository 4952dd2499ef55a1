/*
 * Serves the files of an embedded tree over HTTP. ServeEmbeddedFile puts a leading slash on the
 * request path, redirects "/index.html" paths and folders named without a trailing slash, and
 * hands a found file or folder index to serveContent. serveContent picks the content type through
 * ContentTypeFor, which tries the extension table and then sniffs the bytes. It answers a single
 * Range of a GET or HEAD by way of parseRanges, whose errors become a 416. The redirect helper
 * carries the request's query into the Location header.
 */
#include "api/file_server.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/answer.hpp"

namespace kestle::api {
namespace {

// Content types by file name extension (compared in lower case).
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kTypesByExtension = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".ttf", "font/ttf"},
}};

// Signatures at the start of a file, for names without a known extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kSignatures = {{
    {"%PDF-", "application/pdf"},
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {std::string_view("\x00\x61\x73\x6d", 4), "application/wasm"},
    {"\x1f\x8b\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
}};

// Lowers ASCII letters only: bytes 'A' to 'Z' move up by 32, and every other byte, UTF-8 included,
// is copied as it is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Looks at no more than the first 512 bytes. It tries the signature table first, then an HTML or
// XML opening after leading whitespace, then the binary byte test; whatever is left counts as
// plain text. Empty data matches no signature and holds no binary byte, so it comes out as
// text/plain.
std::string_view sniff(std::string_view data) {
  data = data.substr(0, 512);
  for (const auto& [signature, type] : kSignatures) {
    if (data.starts_with(signature)) return type;
  }
  std::string_view text = data;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  // Only 16 bytes after the whitespace are lowered, which is enough for the longest tag,
  // "<!doctype html" at 14 bytes. The match ignores case, so "<!DOCTYPE HTML>" is found too.
  const std::string head = lower(text.substr(0, 16));
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<!--"}) {
    if (head.starts_with(tag)) return "text/html; charset=utf-8";
  }
  if (head.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // The test scans the same 512-byte window. Tab, LF, FF, CR and 0x1B are not in the set, so text
  // that contains them still counts as text.
  for (unsigned char c : data) {
    // Bytes that do not occur in text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Trailing slashes are dropped before the last element is taken: "/ui/assets/" gives "assets". "/"
// keeps its single character and gives an empty name.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The location is relative to the request's own path; the query goes along.
// (A name of the caller's, not a by-value parameter: g++ 12 miscopies string
// parameters of coroutines that are built from temporaries.)
asio::awaitable<void> redirect(net::http::Request& req, net::http::ResponseWriter& w, std::string_view location) {
  // With location "assets/" and query "x=1" the header becomes "assets/?x=1". The answer is a 301
  // with an empty body.
  std::string value(location);
  if (!req.raw_query.empty()) value.append("?").append(req.raw_query);
  w.Header().Set("Location", value);
  co_await WriteAnswer(w, 301, "");
}

// A slice of the body to send, as an offset and a byte count into the file data.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// Accepts ASCII digits only, with no sign and no blanks. Nineteen digits at most keep n inside
// uint64, since 19 nines is below 2^64. Empty text gives none.
std::optional<std::uint64_t> parseCount(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Strips spaces and tabs from both ends, nothing else.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class RangeError { kNone, kInvalid, kNoOverlap };

// Parses a Range header against a body of `size` bytes. Ranges that start
// at or beyond the end are dropped; when nothing is left the whole header
// fails to overlap.
std::pair<std::vector<ByteRange>, RangeError> parseRanges(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return {{}, RangeError::kInvalid};
  std::vector<ByteRange> ranges;
  bool no_overlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  // The loop splits on commas and skips empty parts, so "bytes=0-1,,5-9" reads as two ranges. A
  // part with no '-' or with a bound that is not a number fails the whole header.
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view one = trim(rest.substr(0, comma));
    if (!one.empty()) {
      const auto dash = one.find('-');
      if (dash == std::string_view::npos) return {{}, RangeError::kInvalid};
      const std::string_view first = trim(one.substr(0, dash));
      const std::string_view last = trim(one.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the last N bytes.
        const auto n = parseCount(last);
        if (!n) return {{}, RangeError::kInvalid};
        // On a 100-byte body, "-30" gives {70,30}, and "-500" is clamped to the whole body,
        // {0,100}. "-0" only marks that nothing overlaps.
        if (*n == 0) {
          no_overlap = true;
        } else {
          const std::uint64_t take = std::min(*n, size);
          ranges.push_back({size - take, take});
        }
      } else {
        const auto start = parseCount(first);
        if (!start) return {{}, RangeError::kInvalid};
        // An open end means the last byte. On 100 bytes, "10-" and "10-500" both give {10,90};
        // "50-20" is invalid because the end is below the start.
        std::uint64_t end = size == 0 ? 0 : size - 1;
        if (!last.empty()) {
          const auto e = parseCount(last);
          if (!e || *e < *start) return {{}, RangeError::kInvalid};
          end = std::min(*e, end);
        }
        // On a size of 0 every start is at or past the end, so every non-suffix range is dropped
        // as non-overlapping.
        if (*start >= size) {
          no_overlap = true;
        } else {
          ranges.push_back({*start, end - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // On 100 bytes, "bytes=200-300" fails to overlap, but "bytes=200-300,0-9" keeps {0,10}. "bytes="
  // alone leaves no ranges and no error, so the whole file is sent.
  if (ranges.empty() && no_overlap) return {{}, RangeError::kNoOverlap};
  return {std::move(ranges), RangeError::kNone};
}

asio::awaitable<void> serveContent(net::http::Request& req, net::http::ResponseWriter& w, std::string_view name,
                                   std::string_view data) {
  auto& h = w.Header();
  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Type", ContentTypeFor(name, data));
  int status = 200;
  std::string_view body = data;
  const auto range = req.headers.Get("Range");
  // Embedded files carry neither a time nor an entity tag, so no If-Range
  // validator can match: such a request gets the whole file.
  if (range && !req.headers.Has("If-Range") && (req.method == "GET" || req.method == "HEAD")) {
    auto [ranges, error] = parseRanges(*range, data.size());
    if (error != RangeError::kNone) {
      // The file's own headers are removed so that the 416 answer carries only what the plain
      // error writer sets.
      h.Remove("Accept-Ranges");
      h.Remove("Content-Type");
      if (error == RangeError::kNoOverlap) h.Set("Content-Range", fmt::format("bytes */{}", data.size()));
      co_await net::http::WritePlainError(
          w, 416, error == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range");
      co_return;
    }
    // One range is answered as such; several (rare, and never sent by
    // browsers for page assets) get the whole file, which is always allowed.
    if (ranges.size() == 1) {
      const auto& r = ranges.front();
      status = 206;
      body = data.substr(r.start, r.length);
      // On a 100-byte body, {10,90} gives "bytes 10-99/100".
      h.Set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, data.size()));
    }
  }
  co_await WriteAnswer(w, status, body);
}

}  // namespace

// The extension starts at the last dot of the last path element and is lowered: "assets/App.JS"
// gives ".js". "x.tar.gz" gives ".gz", which is not in the table, so that name falls through to
// sniffing.
std::string_view ContentTypeFor(std::string_view name, std::string_view data) {
  const std::string_view base = baseName(name);
  if (const auto dot = base.rfind('.'); dot != std::string_view::npos) {
    const std::string ext = lower(base.substr(dot));
    for (const auto& [known, type] : kTypesByExtension) {
      if (ext == known) return type;
    }
  }
  return sniff(data);
}

asio::awaitable<void> ServeEmbeddedFile(const EmbeddedTree& tree, net::http::Request& req,
                                        net::http::ResponseWriter& w) {
  const std::string path = req.path.starts_with('/') ? req.path : "/" + req.path;
  // This includes "/index.html" itself. A browser resolves "./" against the current folder, so the
  // request lands on the folder URL, which is then served from that same index.html.
  if (path.ends_with("/index.html")) {
    static constexpr std::string_view kHere = "./";
    co_await redirect(req, w, kHere);
    co_return;
  }
  // rel loses the leading slash. A trailing slash is recorded and removed: "/assets/" gives rel
  // "assets" with slash true, and "/" gives an empty rel with slash true.
  std::string_view rel = std::string_view(path).substr(1);
  const bool slash = rel.empty() || rel.ends_with('/');
  if (slash) rel.remove_suffix(rel.empty() ? 0 : 1);
  // IsFolder("") returns present, so the root counts as a folder whenever the tree exists. A
  // missing tree skips this branch, and its file lookups on an empty span find nothing, which ends
  // in 404.
  if (tree.present && tree.IsFolder(rel)) {
    if (!slash) {
      // The relative target keeps any mount prefix: "/ui/assets" redirects to "assets/", which the
      // browser resolves to "/ui/assets/".
      const std::string with_slash = std::string(baseName(path)) + "/";
      co_await redirect(req, w, with_slash);
      co_return;
    }
    const std::string index = rel.empty() ? "index.html" : std::string(rel) + "/index.html";
    if (const auto* file = tree.File(index)) {
      co_await serveContent(req, w, file->path, file->data);
      co_return;
    }
  } else if (!slash) {
    if (const auto* file = tree.File(rel)) {
      co_await serveContent(req, w, file->path, file->data);
      co_return;
    }
  }
  co_await net::http::WritePlainError(w, 404, "404 page not found");
}

}  // namespace kestle::api
