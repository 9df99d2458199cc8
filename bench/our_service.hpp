#pragma once
// Starts this project's service inside the benchmark's process from TOML
// text. A refusal is printed and gives nullptr.

#include "embed/loader.hpp"
#include "embed/service.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace corvane_bench {

inline std::unique_ptr<corvane::embed::EmbeddedService> start_our_service(std::string_view toml) {
  auto loaded = corvane::embed::config_from_toml(toml);
  if (!loaded) {
    std::fprintf(stderr, "our configuration: %s\n", loaded.error().text().c_str());
    return nullptr;
  }
  auto started = corvane::embed::start_service(std::move(loaded->compiled), std::nullopt);
  if (!started) {
    std::fprintf(stderr, "our service: %s\n", started.error().text().c_str());
    return nullptr;
  }
  return std::move(*started);
}

}  // namespace corvane_bench
