#pragma once
// What the merchant listener's fuzz targets share: a service over a fresh store in a folder of its
// own, on a fake clock that each input moves a minute on, so that the rate limiter's buckets never
// shut later inputs out; and a handler that serves it. Built once per process.

#include <cstdlib>
#include <memory>
#include <utility>

#include "common/clock.h"
#include "common/http_server.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::fuzz {

struct ListenerUnderTest {
  common::testing::TempDir folder;
  common::FakeClock clock;
  std::unique_ptr<merchant::Service> service;
  common::http::Handler handler;

  explicit ListenerUnderTest(merchant::Config config) {
    auto store = merchant::Store::open(folder.path() / "merchant.sqlite", {.clock = &clock});
    if (!store) std::abort();
    service = std::make_unique<merchant::Service>(std::move(config), std::move(*store));
    service->set_env([](const std::string&) { return std::nullopt; });
  }

  // To be called at the start of every input.
  void next_input() { clock.advance(std::chrono::seconds(61)); }
};

}  // namespace tarvel::fuzz
