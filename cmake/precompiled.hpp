// The headers nearly every unit parses: the standard library pieces in common
// use, fmt and the whole of Asio (which common/asio.hpp pulls in). Asio's TLS
// layer stays out: it makes every unit refer to OpenSSL, also in programs
// that do not link it. Precompiled once per build and reused by every library and
// program, so their parsing is paid once instead of in each unit.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
