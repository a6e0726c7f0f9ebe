// Compiled once per build tree and loaded ahead of every translation unit
// (see DAVREL_PCH in CMakeLists.txt): the standard and library headers that
// nearly every file reaches through the HTTP, JSON, database and router
// headers. Parsing them, and instantiating what they instantiate, is most
// of the front end's work in each file.
//
// Only headers from outside the tree belong here: a header of this tree
// would be seen by files that do not include it, which hides a missing
// include, and each edit to it would rebuild the precompiled header. Every
// file still includes what it uses; a build without the precompiled header
// (-DDAVREL_PCH=OFF, the default under ccache) checks that.
#pragma once

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/core/demangle.hpp>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
