// Writes what the C host benchmark (transfer_host.c) reads, into the folder given as its argument:
//  - crs-config.bin: the CrsConfig to bind;
//  - request-00.bin, request-01.bin, ...: TransferProofGenRequests of distinct 1-in/2-out transfers
//    under that configuration, as a wallet writes them;
//  - verify-00.bin, verify-01.bin, ...: the VerifyTransferTxRequest of an artifact generated here
//    from each request, as a node receives it.
// Exits 1 with a message when a file cannot be written.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/distinct_transfers.h"

namespace {

bool write_file(const std::filesystem::path& path, const murok_test::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  out.close();
  if (out) return true;
  std::fprintf(stderr, "make_transfer_requests: cannot write %s\n", path.c_str());
  return false;
}

std::string numbered(const char* stem, std::size_t k) {
  char name[32];
  std::snprintf(name, sizeof name, "%s-%02zu.bin", stem, k);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_transfer_requests FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const murok_bench::BoundTransfers transfers = murok_bench::bound_transfers(murok_bench::kDistinctTransfers, 2);
  if (!write_file(folder / "crs-config.bin", transfers.config)) return 1;
  for (std::size_t k = 0; k < transfers.requests.size(); ++k) {
    if (!write_file(folder / numbered("request", k), transfers.requests[k]) ||
        !write_file(folder / numbered("verify", k), transfers.verify_requests[k]))
      return 1;
  }
  return 0;
}
