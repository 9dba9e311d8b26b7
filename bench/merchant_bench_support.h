#pragma once
// What the merchant service's benchmarks share: a setup step that fails ends the program with its
// reason (a benchmark over a half-built fixture measures nothing), and a service over a fresh store.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant::bench {

// The set-up steps of one benchmark file, named in its messages.
struct Setup {
  const char* bench;

  [[noreturn]] void give_up(const char* what, const std::string& why) const {
    std::fprintf(stderr, "%s: %s: %s\n", bench, what, why.c_str());
    std::abort();
  }

  // A service with `config` as given over a new store in `folder`.
  std::unique_ptr<Service> service_over(const std::filesystem::path& folder, Config config) const {
    auto store = Store::open(folder / "merchant.sqlite");
    if (!store) give_up("open", store.error().message());
    return std::make_unique<Service>(std::move(config), std::move(*store));
  }
};

}  // namespace tarvel::merchant::bench
