#pragma once
// The answers of the lists that grow with a merchant's history (payment intents, transfers): the
// JSON array respond.h would write, read from the store a page at a time (store/list_pages.h).
// A list of one page is answered whole, as any answer. A longer one is streamed: the header and
// each page go out as soon as they are read, the store's connection is free between pages, and no
// more than a page is held, however long the list. A store error before the first byte answers
// 500 with its text; one after it (or a record JSON cannot hold) ends the stream with the array
// unclosed, which a client reading JSON sees as broken, and the connection closes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_server.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/store/list_pages.h"

namespace tarvel::merchant {

template <typename Record>
using PageReader = std::function<common::Result<ListPage<Record>>(const std::optional<ListPosition>& after)>;

namespace json_list_detail {

// Streams the rest of a list whose first page is read: `first_elements` and then each later page's
// elements, as the text write_json gives for the whole array.
class ArrayStream {
 public:
  explicit ArrayStream(common::http::Exchange& exchange) : exchange_(exchange) {}
  // Sends the header and the array's start; false when the client has gone.
  bool start();
  // Adds one element, given as its own indented JSON text; false when it cannot be written.
  bool add(const common::Result<std::string>& element);
  // Sends what was added since the last send; false when the client has gone.
  bool send();
  // Closes the array and sends the rest.
  void finish();

 private:
  common::http::Exchange& exchange_;
  std::string pending_;
  bool empty_ = true;
};

}  // namespace json_list_detail

template <typename Record>
void write_json_list(common::http::Exchange& exchange, const PageReader<Record>& read_page) {
  auto page = read_page(std::nullopt);
  if (!page) return write_err(exchange, 500, page.error().message());
  if (!page->next) return write_json(exchange, 200, page->rows);
  json_list_detail::ArrayStream stream(exchange);
  if (!stream.start()) return;
  while (true) {
    for (const Record& record : page->rows) {
      if (!stream.add(common::to_json(public_for_json(record), common::JsonStyle::indented))) return;
    }
    if (!stream.send() || !page->next) break;
    page = read_page(page->next);
    if (!page) return;
  }
  stream.finish();
}

}  // namespace tarvel::merchant
