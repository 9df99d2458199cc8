#pragma once
// Heavy third-party headers, compiled once for the whole library.
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>
