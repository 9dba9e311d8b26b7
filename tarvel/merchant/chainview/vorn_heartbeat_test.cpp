/*
 * Exercises signed miner heartbeats from the signing text up to the HTTP answers. The first tests
 * call the payload and key parsing functions directly; the route tests post JSON bodies and then
 * look at the answer, the node list and the size of the heartbeat table. A MinerKey supplies the
 * public key and signatures, signed_body combines them with a request, and post sends the result.
 * The route tests also steer the harness's clock and environment, so the order of posts, clock
 * steps and listings matters: a listing is what removes expired records.
 */
#include "tarvel/merchant/chainview/vorn_heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/json_reader.h"
#include "primitives/rsa_test_support.h"
#include "tarvel/merchant/routes/vorn_test_support.h"

namespace tarvel::merchant {
namespace {

// A miner's RSA key: its public half in the XML form a heartbeat carries, and its signatures.
class MinerKey {
 public:
  // The key in XML, with its modulus and exponent bytes as given.
  static std::string xml(common::ByteSpan modulus, common::ByteSpan exponent) {
    return "<RSAKeyValue><Modulus>" + common::Base64::standard().encode(modulus) + "</Modulus><Exponent>" +
           common::Base64::standard().encode(exponent) + "</Exponent></RSAKeyValue>";
  }
  std::string xml() const {
    common::Bytes exponent;
    // Builds the shortest big-endian form by taking the lowest byte and inserting it at the front.
    // For 65537 the bytes come out as 1, 0, 1, which Base64 writes as AQAB.
    for (std::uint64_t e = key_.exponent(); e != 0; e >>= 8) exponent.insert(exponent.begin(), std::uint8_t(e & 0xff));
    return xml(key_.modulus(), exponent);
  }
  const common::Bytes& modulus() const { return key_.modulus(); }

  // Standard Base64 of the RSASSA-PKCS1-v1_5 SHA-256 signature of `message`.
  std::string sign(std::string_view message) const { return common::Base64::standard().encode(key_.sign(message)); }

 private:
  primitives::testing::RsaTestKey key_;
};

// A complete heartbeat except for key and signature, which signed_body fills in. The signing time
// is a parameter because the route judges it against the service clock. The capital in the id is
// deliberate input for the lower-casing that the route tests expect.
VornMinerHeartbeatRequest described(std::int64_t signed_at) {
  return {.described = {.id = "Miner-7", .code = "M7", .name = "Seven", .region = "Europe / Norway", .lat = 59.9139,
                        .lon = 10.7522},
          .version = "surface-1.4", .listen_mode = "outbound", .block_height = 1234, .signed_at_unix = signed_at,
          .nonce = "n-1"};
}

TEST(VornHeartbeat, SigningPayloadLayout) {
  VornMinerHeartbeatRequest r = described(1'800'000'000);
  // The blanks around the id and the nonce must not reach the signed text, so a miner that signs
  // trimmed values and sends padded ones still verifies. The longitude shows the fixed four
  // decimals: -98.6 becomes -98.6000.
  r.described.id = " Miner-7 ";
  r.described.lon = -98.6;
  r.nonce = " n-1\t";
  EXPECT_EQ(vorn_heartbeat_signing_payload(r),
            "Miner-7|M7|Seven|Europe / Norway|59.9139|-98.6000|1234|surface-1.4|outbound|1800000000|n-1");
  // Empty values keep their place: an empty request still yields eleven fields and ten separators,
  // with zeros written out. A field can therefore not slide into its neighbour's position when one
  // is blank.
  EXPECT_EQ(vorn_heartbeat_signing_payload({}), "||||0.0000|0.0000|0|||0|");
}

TEST(VornHeartbeat, KeyParsingRefusals) {
  // 128 bytes with the top bit set make a modulus of exactly 1024 bits, the smallest size these
  // cases accept; the 127-byte case below is one byte short.
  const common::Bytes modulus(128, 0xc5);
  const common::Bytes e65537 = {0x01, 0x00, 0x01};
  struct Case {
    std::string xml;
    std::string error;  // empty: accepted
  };
  // The root element's name is free and blanks around values are dropped, as the second case
  // shows. An absent modulus gives the same error as one that does not decode. The exponents 1 and
  // 2 are weak, and so is an eight-byte value with its top bit set, although it is odd. Nine bytes
  // no longer fit 64 bits and an empty exponent has no value, so both are bad rather than weak.
  const std::vector<Case> cases = {
      {MinerKey::xml(modulus, e65537), ""},
      {"  <Key>\n<Modulus> " + common::Base64::standard().encode(modulus) + " </Modulus><Exponent>AQAB</Exponent></Key> ",
       ""},
      {"", "bad rsa public key xml"},
      {"<Key><Modulus>", "bad rsa public key xml"},
      {"just text", "bad rsa public key xml"},
      {MinerKey::xml(common::Bytes(127, 0xc5), e65537), "bad rsa modulus"},
      {"<Key><Modulus>!!</Modulus><Exponent>AQAB</Exponent></Key>", "bad rsa modulus"},
      {"<Key><Exponent>AQAB</Exponent></Key>", "bad rsa modulus"},
      {MinerKey::xml(modulus, common::Bytes{0x00, 0x00, 0x01}), "weak rsa exponent"},
      {MinerKey::xml(modulus, common::Bytes{0x02}), "weak rsa exponent"},
      {MinerKey::xml(modulus, common::Bytes{0x80, 0, 0, 0, 0, 0, 0, 3}), "weak rsa exponent"},
      {MinerKey::xml(modulus, common::Bytes(9, 0x01)), "bad rsa exponent"},
      {MinerKey::xml(modulus, common::Bytes{}), "bad rsa exponent"},
  };
  for (const Case& c : cases) {
    auto key = parse_rsa_xml_public_key(c.xml);
    if (c.error.empty()) {
      // ASSERT, not EXPECT: the lines below dereference the key, which holds nothing but an error
      // when parsing failed.
      ASSERT_TRUE(key) << c.xml << ": " << key.error().message();
      EXPECT_EQ(key->modulus, modulus);
      EXPECT_EQ(key->exponent, 65537u);
    } else {
      ASSERT_FALSE(key) << c.xml;
      EXPECT_EQ(key.error().message(), c.error) << c.xml;
    }
  }
}

class VornHeartbeatRoutes : public testing::VornHarness {
 protected:
  // The service's starting time. It does not follow clock_.advance, so a test that moves the clock
  // has to add the step itself.
  std::int64_t now() const { return testing::kServiceNow.unix_seconds(); }

  // The body of a heartbeat signed by `key`, after `alter` changed the request (it is signed as it
  // was before, unless `resign`).
  std::string signed_body(MinerKey& key, VornMinerHeartbeatRequest r,
                          const std::function<void(VornMinerHeartbeatRequest&)>& alter = {}, bool resign = false) {
    // The payload does not include the key, so replacing the key after signing leaves the signed
    // text as it was and tests the signature against a different key. An alteration that touches
    // the signature itself must leave `resign` false, or the fresh signature overwrites it.
    r.public_key_xml = key.xml();
    r.signature = key.sign(vorn_heartbeat_signing_payload(r));
    if (alter) alter(r);
    if (resign) r.signature = key.sign(vorn_heartbeat_signing_payload(r));
    return body_of(r);
  }
  static std::string body_of(const VornMinerHeartbeatRequest& r) {
    // Doubled braces are fmt's escape for single ones. The coordinates are printed in their
    // shortest exact form, so the service reads back the same doubles and derives the same
    // four-decimal text that was signed. The key "extra" belongs to no field and checks that
    // unknown members, nested ones included, are skipped.
    return fmt::format(
        R"({{"id":{},"code":{},"name":{},"region":{},"lat":{},"lon":{},"version":{},"listen_mode":{},)"
        R"("block_height":{},"public_key_xml":{},"signed_at_unix":{},"nonce":{},"signature":{},"extra":[1,{{}}]}})",
        q(r.described.id), q(r.described.code), q(r.described.name), q(r.described.region), r.described.lat,
        r.described.lon, q(r.version), q(r.listen_mode), r.block_height,
        q(r.public_key_xml), r.signed_at_unix, q(r.nonce), q(r.signature));
  }
  static std::string q(std::string_view text) { return common::to_json(text).value(); }

  // `fields` are whole header lines, name and value together; a query string goes into `path`.
  testing::RawAnswer post(std::string_view body, const std::vector<std::string>& fields = {},
                          std::string path = "/api/v1/vorn-chain/miner-heartbeat") {
    return request("POST", path, fields, std::string(body));
  }
  static boost::json::value json_of(const testing::RawAnswer& answer) {
    auto parsed = common::json::parse(answer.body);
    // An ASSERT cannot be used in a function that returns a value. On a parse failure the test is
    // marked as failed and a JSON null is returned, on which the caller's at() throws.
    EXPECT_TRUE(parsed.has_value()) << answer.body;
    return parsed.value_or(boost::json::value());
  }
  std::vector<boost::json::value> listed() {
    auto list = common::json::parse(get("/api/v1/vorn-chain/nodes").body).value();
    const auto& nodes = list.at("nodes").as_array();
    // Copies the nodes out, because the parsed document they live in ends with this function.
    return {nodes.begin(), nodes.end()};
  }
};

TEST_F(VornHeartbeatRoutes, SignedHeartbeatIsStoredAndListed) {
  MinerKey key;
  // Signed 30 seconds ago, yet last_seen_unix below is expected to be the service's present time:
  // the lifetime counts from arrival, not from signing.
  const auto answer = post(signed_body(key, described(now() - 30)));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const auto json = json_of(answer);
  EXPECT_EQ(json.at("signature_mode"), "rsa-sha256-self-sync");
  EXPECT_EQ(json.at("node_id"), "miner-7");
  EXPECT_EQ(json.at("code"), "M7");
  EXPECT_EQ(json.at("ttl_seconds"), 600);
  EXPECT_EQ(json.at("ok"), true);

  VornMinerHeartbeatRequest second = described(now());
  second.described.id = "miner-8";
  ASSERT_EQ(post(signed_body(key, second)).status, 200u);
  const auto nodes = listed();
  // Three built-in nodes and two miners. The sorts follow from the list's length at the moment of
  // appending: 10 x 3 + 80 = 110, then 10 x 4 + 80 = 120.
  ASSERT_EQ(nodes.size(), 5u);
  EXPECT_EQ(nodes[3].at("id"), "miner-7");
  EXPECT_EQ(nodes[3].at("sort"), 110);
  EXPECT_EQ(nodes[3].at("source"), "surface-heartbeat");
  EXPECT_EQ(nodes[3].at("last_seen_unix"), now());
  EXPECT_EQ(nodes[3].at("role"), "Surface Miner");
  EXPECT_EQ(nodes[3].at("kind"), "windows surface node/miner");
  EXPECT_EQ(nodes[4].at("id"), "miner-8");
  EXPECT_EQ(nodes[4].at("sort"), 120);

  // The lifetime includes its last second: after 600 seconds both miners are still listed, after
  // 601 neither is.
  clock_.advance(std::chrono::seconds(600));
  EXPECT_EQ(listed().size(), 5u);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(listed().size(), 3u);
  // The listing just before has emptied the table. size() removes nothing, so without that call it
  // would still count both records.
  EXPECT_EQ(service_->feature_state<VornHeartbeatTable>().size(), 0u);
}

TEST_F(VornHeartbeatRoutes, RefusedHeartbeatsSayWhyAndStoreNothing) {
  MinerKey key;
  using Alter = std::function<void(VornMinerHeartbeatRequest&)>;
  struct Case {
    std::string what;
    std::int64_t signed_at_offset;
    Alter alter;
    bool resign;
    std::string error;  // empty: accepted
  };
  const common::Bytes e65537 = {1, 0, 1};
  // A modulus of 16,392 bits, which OpenSSL refuses to use.
  common::Bytes huge(2049, 0xff);
  // Both ends of the time window are inclusive: 900 seconds back and 300 ahead pass, one second
  // more on either side fails. Cases with `resign` carry a signature made after the change, so the
  // altered field is what gets refused. Adding 0.0001 to the latitude turns 59.9139 into 59.9140,
  // the smallest change the four-decimal payload can show. The text "abc" fails as Base64 because
  // its padding is absent.
  const std::vector<Case> cases = {
      {"oldest", -900, {}, false, ""},
      {"newest", 300, {}, false, ""},
      {"too old", -901, {}, false, "timestamp outside allowed window"},
      {"too new", 301, {}, false, "timestamp outside allowed window"},
      {"no id", 0, [](auto& r) { r.described.id = " "; }, true, "missing node id"},
      {"no key", 0, [](auto& r) { r.public_key_xml = ""; }, true, "missing public key"},
      {"no signature", 0, [](auto& r) { r.signature = "\t"; }, false, "missing signature"},
      {"no nonce", 0, [](auto& r) { r.nonce = ""; }, true, "missing nonce"},
      {"no time", 0, [](auto& r) { r.signed_at_unix = 0; }, true, "missing timestamp"},
      {"bad xml", 0, [](auto& r) { r.public_key_xml = "<RSAKeyValue>"; }, true, "bad rsa public key xml"},
      {"short modulus", 0, [&](auto& r) { r.public_key_xml = MinerKey::xml(common::Bytes(127, 0xc5), e65537); }, true,
       "bad rsa modulus"},
      {"weak exponent", 0, [&](auto& r) { r.public_key_xml = MinerKey::xml(key.modulus(), common::Bytes{0, 0, 1}); },
       true, "weak rsa exponent"},
      {"long exponent", 0, [&](auto& r) { r.public_key_xml = MinerKey::xml(key.modulus(), common::Bytes(9, 1)); }, true,
       "bad rsa exponent"},
      {"bad base64", 0, [](auto& r) { r.signature = "abc"; }, false, "bad signature base64"},
      {"changed after signing", 0, [](auto& r) { r.described.lat += 0.0001; }, false, "signature verification failed"},
      {"another key", 0, [&](auto& r) { r.public_key_xml = MinerKey::xml(common::Bytes(128, 0xc5), e65537); }, false,
       "signature verification failed"},
      {"huge modulus", 0, [&](auto& r) { r.public_key_xml = MinerKey::xml(huge, e65537); }, false,
       "signature verification failed"},
  };
  for (const Case& c : cases) {
    VornMinerHeartbeatRequest r = described(now() + c.signed_at_offset);
    // The case's index, from its address in the vector, gives each case an id of its own. With a
    // shared id the second accepted heartbeat would replace the first and the count below would be
    // 1.
    r.described.id = "case-" + std::to_string(&c - cases.data());
    const auto answer = post(signed_body(key, r, c.alter, c.resign));
    if (c.error.empty()) {
      EXPECT_EQ(answer.status, 200u) << c.what << ": " << answer.body;
      continue;
    }
    EXPECT_EQ(answer.status, 401u) << c.what;
    EXPECT_EQ(json_of(answer).at("error"), ("invalid signed vorn miner heartbeat: " + c.error).c_str()) << c.what;
  }
  EXPECT_EQ(service_->feature_state<VornHeartbeatTable>().size(), 2u);  // the two accepted ones only

  // A valid heartbeat followed by blanks and cut to 32769 bytes, one more than 32 KiB. Its JSON is
  // complete, so only the length can be the reason for the refusal. Adding that many blanks makes
  // the cut reach full length however long the body is.
  const std::string padded = signed_body(key, described(now())) + std::string(32769, ' ');
  const std::vector<std::string> unreadable = {padded.substr(0, 32769), "[1]", R"({"lat":"north"})", "", "{\"id\":"};
  for (const std::string& body : unreadable) {
    const auto answer = post(body);
    EXPECT_EQ(answer.status, 400u) << body.substr(0, 40);
    EXPECT_EQ(json_of(answer).at("error"), "bad heartbeat json") << body.substr(0, 40);
  }
  EXPECT_EQ(post(signed_body(key, described(now())) + " trailing words").status, 200u);  // one value is read
  // case-0, case-1 and now miner-7; the unreadable bodies added nothing.
  EXPECT_EQ(service_->feature_state<VornHeartbeatTable>().size(), 3u);
}

TEST_F(VornHeartbeatRoutes, SharedTokenLetsUnsignedHeartbeatsIn) {
  // The blanks around the configured token are trimmed when it is read, so the clients below send
  // it bare.
  env_["TARVEL_VORN_MINER_HEARTBEAT_TOKEN"] = " s3cret ";
  const std::string unsigned_body = R"({"lat":1.5,"lon":2.5})";
  struct Case {
    std::vector<std::string> fields;
    std::string path;
    unsigned status;
  };
  const std::string path = "/api/v1/vorn-chain/miner-heartbeat";
  const std::vector<Case> cases = {
      {{}, path, 401},
      {{"X-Tarvel-Vorn-Node-Token: s3cre"}, path, 401},
      {{"X-Tarvel-Vorn-Node-Token: s3cret!"}, path + "?token=s3cret", 401},  // the header, when given, decides
      {{"X-Tarvel-Vorn-Node-Token:  s3cret "}, path, 200},
      {{}, path + "?token=s3cret", 200},
  };
  for (const Case& c : cases) {
    const auto answer = post(unsigned_body, c.fields, c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    if (c.status == 401) {
      // A wrong token is not reported as such: the heartbeat is then judged as a signed one, and
      // this body already fails for its empty id.
      EXPECT_EQ(json_of(answer).at("error"), "invalid signed vorn miner heartbeat: missing node id");
    }
  }

  const auto answer = json_of(post(unsigned_body, {"X-Tarvel-Vorn-Node-Token: s3cret"}));
  EXPECT_EQ(answer.at("signature_mode"), "legacy-token");
  EXPECT_EQ(answer.at("node_id"), "surface-miner-1");
  // The accepted posts name no id, so they all land on one record, and its sort of 110 puts it
  // last in the list.
  const auto node = listed().back();
  // The name and label still say NODE-1 because they were derived from the default code before
  // that code became SURFACE-1.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"id", "surface-miner-1"}, {"code", "SURFACE-1"}, {"name", "NODE-1"}, {"label", "NODE-1 (NODE-1)"},
      {"role", "Surface Miner"}, {"kind", "windows surface node/miner"}, {"status", "online"}};
  for (const auto& [field, value] : expected) EXPECT_EQ(node.at(field), value.c_str()) << field;

  // With a code given, the derived name equals the final code and gives way to "Surface Miner".
  // The role is matched without regard to case.
  EXPECT_EQ(json_of(post(R"({"code":"m7","role":"relay NODE"})", {"X-Tarvel-Vorn-Node-Token: s3cret"})).at("node_id"),
            "surface-miner-1");
  const auto renamed = listed().back();
  EXPECT_EQ(renamed.at("name"), "Surface Miner");
  EXPECT_EQ(renamed.at("role"), "Surface Miner");
}

}  // namespace
}  // namespace tarvel::merchant
