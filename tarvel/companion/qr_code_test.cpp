/*
 * Checks the QR drawing from its arithmetic up to a finished picture. The correction codewords are
 * compared with published examples, then the payload limits and the fixed SVG text are pinned.
 * Whole drawings are compared by SHA-256 with stored digests, and finally outside tools render and
 * decode them. That last test depends on what the machine has installed and is skipped without it.
 */
#include "tarvel/companion/qr_code.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "common/testdata_dir_test_support.h"
#include "primitives/digest.h"

namespace tarvel::companion {
namespace {

// The search resumes one character after each hit, so overlapping matches would count too; the two
// patterns used here cannot overlap themselves.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Both examples have 16 data bytes and 10 correction bytes, unlike the 68 and 18 of a drawn block,
// so this tests the arithmetic for a general count.
TEST(QrReedSolomon, MatchesWorkedExamples) {
  // The worked example of ISO/IEC 18004 ("01234567" as 1-M) and the widely published "HELLO WORLD"
  // as 1-M.
  struct Case {
    std::string data_hex;
    std::string ec_hex;
  };
  const Case cases[] = {
      {"10200c566180ec11ec11ec11ec11ec11", "a524d4c1ed36c7872c55"},
      {"205b0b78d172dc4d4340ec11ec11ec11", "c4232777ebd7e7e25d17"},
  };
  for (const Case& c : cases) {
    auto data = common::from_hex(c.data_hex);
    ASSERT_TRUE(data) << c.data_hex;
    // The count comes from the expected text: 20 hex digits are 10 codewords.
    EXPECT_EQ(common::to_hex(qr_reed_solomon(*data, c.ec_hex.size() / 2)), c.ec_hex);
  }
}

// The limit is tested from both sides, 134 bytes drawn and 135 refused, and applies after
// trimming: the padded case is 137 bytes long as given.
TEST(QrCodeSvg, RefusesEmptyAndOversizedPayloads) {
  struct Case {
    std::string payload;
    std::string error;  // "" when drawn
  };
  const Case cases[] = {
      {"", "empty QR payload"},
      {" \t\n ", "empty QR payload"},
      {std::string(134, 'x'), ""},
      {"  " + std::string(134, 'x') + "\n", ""},  // blanks around are not carried
      {std::string(135, 'x'), "QR payload too large for CR5T19B local QR encoder: 135 > 134 bytes"},
      // 67 two-byte letters are 134 bytes; one more is 136, counted in bytes, not letters.
      {[] { std::string s; for (int i = 0; i < 68; ++i) s += "é"; return s; }(),
       "QR payload too large for CR5T19B local QR encoder: 136 > 134 bytes"},
  };
  for (const Case& c : cases) {
    auto svg = qr_code_svg(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(svg) << svg.error().message();
    } else {
      ASSERT_FALSE(svg) << c.payload;
      EXPECT_EQ(svg.error().message(), c.error);
    }
  }
}

// Positions follow from a 24-unit margin and 6 units per module: column 8 gives x = 24 + 48 = 72
// and row 33 gives y = 24 + 198 = 222. The view box is 41 * 6 + 2 * 24 = 294.
TEST(QrCodeSvg, HasTheFixedFrame) {
  auto svg = qr_code_svg("tarvel:abc");
  ASSERT_TRUE(svg);
  EXPECT_TRUE(svg->starts_with(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 294 294\" width=\"246\" height=\"246\" role=\"img\" "
      "aria-label=\"Tarvel local 2FA QR\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
      // The top-left finder's first dark module.
      "<rect x=\"24\" y=\"24\" width=\"6\" height=\"6\" fill=\"#000\"/>"));
  EXPECT_TRUE(svg->ends_with("<desc>TARVEL_CR5T19B_LOCAL_2FA_QR_SVG=1</desc></svg>"));
  EXPECT_EQ(svg->find('\n'), std::string::npos);
  // The dark module at row 33, column 8.
  EXPECT_NE(svg->find("<rect x=\"72\" y=\"222\" "), std::string::npos);
}

// Digests written by testdata/gen_qr_vectors.py, a second drawing written apart from this one.
TEST(QrCodeSvg, MatchesTheIndependentDrawing) {
  std::ifstream file(std::string(TESTDATA_DIR) + "/qr_svg_digests.txt");
  ASSERT_TRUE(file) << "qr_svg_digests.txt missing";
  std::string line;
  int checked = 0;
  // A line holds the payload in hex, then the digest of its SVG text; blank lines and lines
  // starting with # are passed over.
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string payload_hex, digest_hex;
    fields >> payload_hex >> digest_hex;
    auto payload = common::from_hex(payload_hex);
    ASSERT_TRUE(payload);
    auto svg = qr_code_svg(std::string(payload->begin(), payload->end()));
    ASSERT_TRUE(svg) << payload_hex;
    EXPECT_EQ(common::to_hex(primitives::sha256(common::as_bytes(*svg))), digest_hex) << payload_hex;
    // Each dark module is one black rectangle, and the white background is the single rectangle
    // left over.
    EXPECT_EQ(count(*svg, "fill=\"#000\""), count(*svg, "<rect") - 1);
    ++checked;
  }
  // Without this, a file holding no vectors would pass with nothing compared.
  EXPECT_EQ(checked, 6);
}

// The shell's own lookup answers with its exit status, and its output is thrown away.
bool have_tool(const char* name) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

// A QR reader decodes each drawn symbol back to the trimmed payload.
TEST(QrCodeSvg, ReadsBackWithAQrReader) {
  if (!have_tool("rsvg-convert") || !have_tool("zbarimg")) {
    GTEST_SKIP() << "rsvg-convert (librsvg2-bin) or zbarimg (zbar-tools) is not installed";
  }
  // None of these has blanks at its ends, so the decoded text can be compared with the payload
  // itself. The run of 134 letters fills the symbol with no pad codewords, while the single letter
  // leaves nearly all of it to pads.
  const std::string payloads[] = {
      "tarvel:shortaddr?amount=1.5&label=My+shop",
      "otpauth://totp/Tarvel:a.b+c@ex.com?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI&issuer=Tarvel&algorithm=SHA1&"
      "digits=6&period=30",
      std::string(134, 'Q'),
      "x",
  };
  common::testing::TempDir dir;
  for (const std::string& payload : payloads) {
    auto svg = qr_code_svg(payload);
    ASSERT_TRUE(svg);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the converter opens it.
    std::ofstream(dir.path() / "qr.svg") << *svg;
    // The steps are chained with &&, so a failure in any of them gives a nonzero status and output
    // is never read from a broken run.
    const std::string command =
        fmt::format("cd '{}' && rsvg-convert -o qr.png qr.svg && zbarimg --raw -q qr.png > out.txt", dir.path().string());
    ASSERT_EQ(std::system(command.c_str()), 0) << payload;
    std::ifstream out(dir.path() / "out.txt");
    std::string decoded((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    // The reader ends its text with a newline that is not part of the payload.
    if (decoded.ends_with('\n')) decoded.pop_back();
    EXPECT_EQ(decoded, payload);
  }
}

}  // namespace
}  // namespace tarvel::companion
