/*
 * Pins down how the merchant service's node list is built, from raw entries to the HTTP answer.
 * Entries are normalised into display form and ordered by their sort value, and nodes known just
 * from heartbeats are appended behind them. The first tests call the functions directly, the next
 * two drive a VornHeartbeatTable with explicit times, and the last go through the routes. In the
 * route tests the registry variables set in env_ decide the source: the JSON registry, then the
 * text registry, then the built-in nodes.
 */
#include "tarvel/merchant/chainview/vorn_nodes.h"

#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "tarvel/merchant/routes/vorn_test_support.h"

namespace tarvel::merchant {
namespace {

// Reduces a list to its ids in list order, so one comparison checks both membership and order.
std::vector<std::string> ids(const std::vector<VornNodeLocation>& nodes) {
  std::vector<std::string> out;
  for (const auto& node : nodes) out.push_back(node.id);
  return out;
}

TEST(VornNodes, NormalisationFillsEveryDisplayField) {
  // With just an id given, the other expected fields are defaults or derived from it: the id is
  // trimmed and lower-cased, while code, name and label carry its upper-case form.
  const auto normalised = normalize_vorn_nodes({{.id = " Edge-1 "}});
  ASSERT_EQ(normalised.size(), 1u);
  const VornNodeLocation expected{.id = "edge-1", .code = "EDGE-1", .name = "EDGE-1", .label = "EDGE-1 (EDGE-1)",
                                  .continent = "Region undisclosed", .region = "Region undisclosed",
                                  .role = "Relay Node", .kind = "relay node", .status = "online", .accent = "mint",
                                  .sort = 10, .ip_redacted = true, .approx_location = "Region undisclosed region"};
  EXPECT_EQ(normalised[0], expected);

  // The accent is trimmed and lower-cased before it is looked up, so "Violet " becomes violet; red
  // and the empty text fall back to mint.
  const std::vector<std::pair<std::string, std::string>> accents = {
      {"Violet ", "violet"}, {"red", "mint"}, {"GOLD", "gold"}, {"", "mint"}, {" cyan", "cyan"}};
  for (const auto& [given, shown] : accents) {
    EXPECT_EQ(normalize_vorn_nodes({{.id = "a", .accent = given}})[0].accent, shown) << given;
  }
  // An entry without an id is named after its place counted from one, and its default sort is ten
  // times that place: the empty second entry becomes node-2 with sort 20. A region alone also
  // supplies the continent and the approximate location.
  const auto unnamed = normalize_vorn_nodes({{.region = "Moon", .status = " Busy "}, {}});
  EXPECT_EQ(ids(unnamed), std::vector<std::string>({"node-1", "node-2"}));
  EXPECT_EQ(unnamed[0].continent, "Moon");
  EXPECT_EQ(unnamed[0].approx_location, "Moon region");
  EXPECT_EQ(unnamed[0].status, "busy");
  EXPECT_EQ(unnamed[1].sort, 20);

  // An empty first list gives way to the second argument. The built-in nodes come back unchanged
  // because they are already in normal form and order.
  EXPECT_EQ(ids(normalize_vorn_nodes({}, builtin_vorn_nodes())), std::vector<std::string>({"na-1", "ap-1", "eu-1"}));
  EXPECT_EQ(normalize_vorn_nodes({}, builtin_vorn_nodes()), builtin_vorn_nodes());
}

TEST(VornNodes, OrderIsBySortWithTheExchangeOrderForTies) {
  // Exchanges, not a stable sort: "e" passes "d", and "a" ends behind "d" though listed before it.
  const auto ordered = normalize_vorn_nodes({{.id = "a", .sort = 9}, {.id = "b", .sort = 5}, {.id = "c", .sort = 1},
                                             {.id = "d", .sort = 9}, {.id = "e", .sort = 5}});
  // Comparing each place with the later ones and exchanging on a strictly smaller sort gives a b c
  // d e, b a c d e, c a b d e, c b a d e, c b e d a. A stable sort would end in a, d instead.
  EXPECT_EQ(ids(ordered), std::vector<std::string>({"c", "b", "e", "d", "a"}));
}

TEST(VornNodes, RegistryTextSkipsShortAndUnreadableEntries) {
  // The fields run id, code, name, region, continent, role, latitude, longitude, kind, accent, and
  // an eleventh is ignored. A latitude of "north" or "NaN" costs the whole entry, not just the
  // coordinate.
  const auto nodes = parse_vorn_node_registry(
      " x-1 | X1 | Xeno | Region X | Cont X | Core | 10.5 | -20.25 | kind x | Gold | extra ;"
      "short|entry|only;"
      "y-1|Y1|Yo|R|C|Relay|north|5;"
      "z-1|Z1|Zed|R|C|Relay|NaN|5;");
  ASSERT_EQ(nodes.size(), 1u);
  // Fields are trimmed but keep their letter case, so the accent is still "Gold" here;
  // lower-casing belongs to normalisation.
  const VornNodeLocation expected{.id = "x-1", .code = "X1", .name = "Xeno", .continent = "Cont X",
                                  .region = "Region X", .role = "Core", .kind = "kind x", .accent = "Gold",
                                  .lat = 10.5, .lon = -20.25, .sort = 10};
  EXPECT_EQ(nodes[0], expected);
  // Eight fields are enough, since kind and accent may be missing. "b" is the third piece, hence 3
  // * 10 = 30.
  const auto third = parse_vorn_node_registry("a|A|a|r|c|x|1|2;;b|B|b|r|c|x|3|4");
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[1].sort, 30);  // counted over every piece, the empty one included
  EXPECT_TRUE(third[1].kind.empty());
}

TEST(VornHeartbeatTable, ExpiresAfterItsTtlAndHidesRegisteredIds) {
  VornHeartbeatTable table;
  const std::int64_t now = 1'000'000;
  // An age of exactly 600 seconds still counts as live; one second more does not.
  table.store({.id = "m-600", .last_seen_unix = now - 600});
  table.store({.id = "m-601", .last_seen_unix = now - 601});
  // This heartbeat uses the id of a built-in node, and the registered entry must win, so the name
  // stays "Beacon" below.
  table.store({.id = "eu-1", .name = "Impostor", .last_seen_unix = now});
  table.store({.id = "m-new", .last_seen_unix = now});
  const auto listed = table.append_live(normalize_vorn_nodes({}, builtin_vorn_nodes()), now);
  EXPECT_EQ(ids(listed), std::vector<std::string>({"na-1", "ap-1", "eu-1", "m-600", "m-new"}));
  EXPECT_EQ(listed[2].name, "Beacon");
  // The sorts 110 and 120 follow each other directly, so the hidden eu-1 leaves no gap.
  EXPECT_EQ(listed[3].sort, 110);
  EXPECT_EQ(listed[4].sort, 120);
  EXPECT_EQ(listed[3].source, "surface-heartbeat");
  EXPECT_EQ(listed[3].status, "online");
  EXPECT_EQ(table.size(), 3u);  // m-601 purged; eu-1 stays, unshown
}

TEST(VornHeartbeatTable, TheOldestSightingLeavesAFullTable) {
  VornHeartbeatTable table;
  const auto capacity = static_cast<std::int64_t>(VornHeartbeatTable::kVornHeartbeatCapacity);
  // m1, seen a second before the others, is stored last: the oldest sighting, not the first stored.
  for (std::int64_t i = capacity; i >= 1; --i) {
    table.store({.id = "m" + std::to_string(i), .last_seen_unix = i == 1 ? 8999 : 9000});
  }
  table.store({.id = "m7", .last_seen_unix = 9000});  // a renewal takes no room
  EXPECT_EQ(table.size(), VornHeartbeatTable::kVornHeartbeatCapacity);
  table.store({.id = "late", .last_seen_unix = 9001});
  EXPECT_EQ(table.size(), VornHeartbeatTable::kVornHeartbeatCapacity);
  // At time 9001 even m1 would be two seconds old, far from expiring, so its absence shows the
  // eviction.
  const auto listed = ids(table.append_live({}, 9001));
  EXPECT_EQ(std::ranges::count(listed, "m1"), 0);
  EXPECT_EQ(std::ranges::count(listed, "m2"), 1);
  EXPECT_EQ(std::ranges::count(listed, "late"), 1);
  EXPECT_EQ(std::ranges::count(listed, "m7"), 1);
}

class VornNodeRoutes : public testing::VornHarness {
 protected:
  boost::json::value nodes() {
    const auto answer = get("/api/v1/vorn-chain/nodes");
    // EXPECT rather than ASSERT, because ASSERT can return only from a function without a result.
    // The body in the message explains a failure.
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return common::json::parse(answer.body).value();
  }
  std::vector<std::string> node_ids() {
    std::vector<std::string> out;
    // Kept in a named variable: before C++23, a loop over a part of the temporary would walk
    // memory already released.
    const boost::json::value answer = nodes();
    for (const auto& node : answer.at("nodes").as_array()) out.emplace_back(node.at("id").as_string());
    return out;
  }
};

TEST_F(VornNodeRoutes, RegistrySourcesFallThroughInOrder) {
  const auto builtin = nodes();
  EXPECT_EQ(builtin.at("heartbeat_ttl_seconds"), 600);
  EXPECT_EQ(builtin.at("ip_redacted"), true);
  EXPECT_EQ(builtin.at("registry_marker"), "TARVEL_VORN_NODE_REGISTRY=1");
  EXPECT_EQ(node_ids(), std::vector<std::string>({"na-1", "ap-1", "eu-1"}));

  env_["TARVEL_VORN_NODE_REGISTRY"] = "t-1|T1|Text|R|C|Relay|1|2";
  EXPECT_EQ(node_ids(), std::vector<std::string>({"t-1"}));
  env_["TARVEL_VORN_NODE_REGISTRY_JSON"] = "[]";  // decodes, but holds nothing
  EXPECT_EQ(node_ids(), std::vector<std::string>({"t-1"}));
  env_["TARVEL_VORN_NODE_REGISTRY_JSON"] = "{not json";
  EXPECT_EQ(node_ids(), std::vector<std::string>({"t-1"}));
  // One latitude of the wrong type rejects the whole list, so the well-formed Edge-1 is not shown
  // either and the text registry answers.
  env_["TARVEL_VORN_NODE_REGISTRY_JSON"] = R"([{"id":"Edge-1"},{"ID":"j-2","lat":"north"}])";  // a mismatch
  EXPECT_EQ(node_ids(), std::vector<std::string>({"t-1"}));
  // Blanks around the JSON and the capitalised key "ID" are accepted. j-2 with sort 5 comes before
  // edge-1, whose default sort is 10.
  env_["TARVEL_VORN_NODE_REGISTRY_JSON"] = R"( [{"id":"Edge-1"},{"ID":"j-2","sort":5}] )";
  EXPECT_EQ(node_ids(), std::vector<std::string>({"j-2", "edge-1"}));
  // An empty JSON variable counts as none, and the text registry yields no entry, so the built-in
  // nodes are back.
  env_["TARVEL_VORN_NODE_REGISTRY_JSON"] = "";
  env_["TARVEL_VORN_NODE_REGISTRY"] = "short|entry";
  EXPECT_EQ(node_ids(), std::vector<std::string>({"na-1", "ap-1", "eu-1"}));
}

TEST_F(VornNodeRoutes, OnlyGet) {
  // HEAD is refused although the route answers GET.
  for (const char* method : {"HEAD", "POST", "DELETE"}) {
    EXPECT_EQ(request(method, "/api/v1/vorn-chain/nodes").status, 405u) << method;
  }
  for (const char* method : {"HEAD", "GET", "PUT"}) {
    EXPECT_EQ(request(method, "/api/v1/vorn-chain/miner-heartbeat").status, 405u) << method;
  }
}

}  // namespace
}  // namespace tarvel::merchant
