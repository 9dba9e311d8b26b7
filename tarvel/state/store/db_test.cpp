/*
 * Exercises the store through its public calls on real files in temporary directories. The
 * StoreTest cases run once per back end, so both must behave alike there, while the plain Store
 * cases cover what belongs to one back end, to name and mode parsing, or to a DB without a back
 * end. Small helpers turn keys and values into strings for comparison and record a failure where
 * they meet one. Many cases depend on when a DB is closed: its scope or an explicit close() frees
 * the writer lock before the next open or before the files are altered.
 */
#include "tarvel/state/store/db.h"

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/files.h"
#include "common/strconv.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/state/store/lsm_kv.h"

namespace tarvel::store {
namespace {

using common::ByteSpan;
using common::Bytes;
using common::testing::error_of;

// A plain literal ends at its first NUL when it becomes a string_view, so keys holding a zero byte
// have to be built as std::string with the s suffix.
Bytes b(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string text(ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }

// Every key under `prefix` with its value, in visiting order.
std::vector<std::pair<std::string, std::string>> scan(const DB& db, std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> seen;
  auto done = db.iter_prefix(common::as_bytes(prefix), [&](ByteSpan key, ByteSpan value) {
    seen.emplace_back(text(key), text(value));
    return true;
  });
  // The streamed message is evaluated only when the check fails, which matters because error() may
  // not be called on a successful result.
  EXPECT_TRUE(done) << done.error().message();
  return seen;
}

std::vector<std::string> keys_under(const DB& db, std::string_view prefix) {
  std::vector<std::string> keys;
  for (auto& [key, value] : scan(db, prefix)) keys.push_back(key);
  return keys;
}

std::optional<std::string> value_of(const DB& db, std::string_view key) {
  auto got = db.get(common::as_bytes(key));
  EXPECT_TRUE(got) << got.error().message();
  // A failed read and an absent key both come back as nullopt, but the failed read has already
  // been recorded by the check above.
  if (!got || !*got) return std::nullopt;
  return text(**got);
}

void put_all(DB& db, std::initializer_list<std::string_view> keys) {
  // ASSERT_TRUE returns from this helper only. The calling test carries on, though it is marked as
  // failed.
  for (std::string_view key : keys) ASSERT_TRUE(db.put(common::as_bytes(key), b("v"))) << key;
}

void set_mtime(const std::filesystem::path& path, common::Time when) {
  // The two entries are the access and the modification time; both get the same moment.
  const timespec times[2] = {{when.unix_seconds(), when.nanosecond()}, {when.unix_seconds(), when.nanosecond()}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string read_text(const std::filesystem::path& path) {
  auto content = common::read_file_if_exists(path);
  // An unreadable file and an absent one give the same marker, so a comparison with expected text
  // fails visibly instead of dereferencing nothing.
  if (!content || !*content) return "<missing>";
  return text(**content);
}

// The name does double duty: it is passed to the open call and it labels the test instance.
struct BackendCase {
  std::string name;
  std::filesystem::path lock_file;  // relative to the store directory
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const BackendCase& backend, std::ostream* out) { *out << backend.name; }

class StoreTest : public ::testing::TestWithParam<BackendCase> {
 protected:
  common::Result<DB> open(const common::Clock& clock = common::real_clock()) {
    return open_with_backend(dir_.path(), GetParam().name, 8, "safe", clock);
  }

  // ASSERT macros need a function returning void, so a failed open is recorded with EXPECT and
  // answered with an empty DB, whose later operations fail with "nil db" instead of crashing.
  DB open_ok() {
    auto db = open();
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : DB();
  }

  std::filesystem::path lock_path() const { return dir_.path() / GetParam().lock_file; }

  // A DB opened in a test body is a local there, so it is closed before this member is destroyed.
  common::testing::TempDir dir_;
};

TEST_P(StoreTest, BatchAppliesDeletesBeforePuts) {
  DB db = open_ok();
  ASSERT_TRUE(db.put(b("b2:k:both"), b("old")));
  ASSERT_TRUE(db.put(b("b2:k:gone"), b("x")));
  Batch batch;
  batch.put(b("b2:k:both"), b("new"));
  // Applied in call order, this delete would remove the "new" put just before it. Since deletes go
  // first, the key ends as "new". Among puts the order does count, so "b2:k:twice" ends as "last".
  batch.del(b("b2:k:both"));
  batch.del(b("b2:k:gone"));
  batch.put(b("b2:k:twice"), b("first"));
  batch.put(b("b2:k:twice"), b("last"));
  ASSERT_TRUE(db.write_batch(batch));
  EXPECT_EQ(value_of(db, "b2:k:both"), "new");
  EXPECT_EQ(value_of(db, "b2:k:gone"), std::nullopt);
  EXPECT_EQ(value_of(db, "b2:k:twice"), "last");
}

TEST_P(StoreTest, GetTellsEmptyValueFromAbsentKey) {
  DB db = open_ok();
  ASSERT_TRUE(db.put(b("b2:empty"), {}));
  auto empty = db.get(b("b2:empty"));
  ASSERT_TRUE(empty);
  // There are two layers to check: the result says whether the read worked, and the optional
  // inside it whether the key exists. An empty value must fill the optional with zero bytes.
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  auto missing = db.get(b("b2:missing"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(db.del(b("b2:empty")));
  EXPECT_FALSE(db.get(b("b2:empty"))->has_value());
}

TEST_P(StoreTest, PrefixIterationStaysInsideItsFamilyInByteOrder) {
  DB db = open_ok();
  Batch batch;
  // The keys crowd the borders of the prefix "b2:out:". ';' is the byte right after ':', so
  // "b2:out;" is the nearest neighbour above the family, and "b2:ou" is shorter than the prefix.
  // The byte 0x80 catches a comparison of signed chars, which would sort it before 0x01.
  for (std::string_view key : {"b2:outmeta:\x01", "b2:outcount", "b2:outc:\x02", "b2:out:\x02", "b2:out:\x01\xff",
                               "b2:out:\x01", "b2:ou", "b2:out;", "b2:out:\x80"}) {
    batch.put(common::as_bytes(key), common::as_bytes(std::string("v") + std::string(key)));
  }
  ASSERT_TRUE(db.write_batch(batch));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"b2:out:\x01", "vb2:out:\x01"}, {"b2:out:\x01\xff", "vb2:out:\x01\xff"},
      {"b2:out:\x02", "vb2:out:\x02"}, {"b2:out:\x80", "vb2:out:\x80"}};
  EXPECT_EQ(scan(db, "b2:out:"), expected);
  // A prefix need not end at a colon: "b2:outc" takes in two families, and ':' (0x3a) sorts before
  // 'o' (0x6f).
  EXPECT_EQ(keys_under(db, "b2:outc"), (std::vector<std::string>{"b2:outc:\x02", "b2:outcount"}));
  // The empty prefix matches all nine keys of the batch.
  EXPECT_EQ(keys_under(db, "").size(), 9u);
}

// An upper bound cannot be had by adding one to a last byte of 0xff. For "b2:\xff" the first key
// beyond the prefix is "b2;", found by dropping the 0xff and raising the ':' before it; for "\xff"
// no such key exists and the iteration runs to the end of the store.
TEST_P(StoreTest, PrefixEndingInFfIsBounded) {
  using namespace std::string_literals;
  DB db = open_ok();
  // The s suffix keeps the zero byte of "b2:\xff\x00", which would otherwise be cut off and leave
  // a duplicate of "b2:\xff".
  for (const std::string& key : {"b2:\xfe\xff"s, "b2:\xff"s, "b2:\xff\x00"s, "b2:\xff\xff\xff"s, "b3:"s, "\xff"s, "\xff\x01"s}) {
    ASSERT_TRUE(db.put(common::as_bytes(key), b("v")));
  }
  EXPECT_EQ(keys_under(db, "b2:\xff"), (std::vector<std::string>{"b2:\xff"s, "b2:\xff\x00"s, "b2:\xff\xff\xff"s}));
  EXPECT_EQ(keys_under(db, "b2:\xff\xff"), (std::vector<std::string>{"b2:\xff\xff\xff"}));
  EXPECT_EQ(keys_under(db, "\xff"), (std::vector<std::string>{"\xff", "\xff\x01"}));
}

TEST_P(StoreTest, VisitorStopsWhenItAnswersFalse) {
  DB db = open_ok();
  put_all(db, {"b2:s:1", "b2:s:2", "b2:s:3"});
  std::vector<std::string> seen;
  ASSERT_TRUE(db.iter_prefix(b("b2:s:"), [&](ByteSpan key, ByteSpan) {
    seen.push_back(text(key));
    // The key is recorded before the answer, so the second key is seen although its visit returns
    // false (2 < 2). Stopping early still counts as success.
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"b2:s:1", "b2:s:2"}));
  auto nil = db.iter_prefix(b("b2:s:"), Visitor());
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "nil fn");
}

// The visitor runs with no store lock held: it can write, and its writes do not reach the running
// iteration.
TEST_P(StoreTest, WritingVisitorSeesTheStoreAsItWas) {
  DB db = open_ok();
  put_all(db, {"b2:w:a", "b2:w:b", "b2:w:c"});
  std::vector<std::string> seen;
  ASSERT_TRUE(db.iter_prefix(b("b2:w:"), [&](ByteSpan key, ByteSpan) {
    seen.push_back(text(key));
    // The new key "b2:w:a+" sorts between "b2:w:a" and "b2:w:b", directly ahead of the iteration,
    // so a walk over live data would run into it.
    EXPECT_TRUE(db.put(common::as_bytes(text(key) + "+"), b("added")));
    // The key goes during the first visit yet must still be visited third. The later visits delete
    // it again, which shows that deleting an absent key succeeds.
    EXPECT_TRUE(db.del(b("b2:w:c")));
    Batch batch;
    batch.put(b("b2:w:z"), b("added"));
    EXPECT_TRUE(db.write_batch(batch));
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"b2:w:a", "b2:w:b", "b2:w:c"}));
  // "b2:w:c+" is there because the deleted "b2:w:c" was still visited, and each added key appears
  // only in this fresh scan.
  EXPECT_EQ(keys_under(db, "b2:w:"), (std::vector<std::string>{"b2:w:a", "b2:w:a+", "b2:w:b", "b2:w:b+", "b2:w:c+", "b2:w:z"}));
}

TEST_P(StoreTest, DeleteRangeRemovesExactlyTheKeysBetween) {
  DB db = open_ok();
  // Big-endian heights make byte order equal numeric order. In little-endian form height 256 would
  // begin with a zero byte and sort before height 1, and a range of heights would no longer be a
  // range of keys.
  auto height_key = [](std::uint64_t height) {
    common::ByteWriter w;
    w.text("b2:rb:").u64be(height);
    return w.take();
  };
  for (std::uint64_t h = 0; h < 6; ++h) ASSERT_TRUE(db.put(height_key(h), b("block")));
  ASSERT_TRUE(db.put(b("b2:ra:x"), b("v")));
  ASSERT_TRUE(db.put(b("b2:rc:x"), b("v")));
  // The end is exclusive: heights 2 and 3 go, 4 stays.
  ASSERT_TRUE(db.delete_range(height_key(2), height_key(4)));
  std::vector<std::string> expected;
  for (std::uint64_t h : {0, 1, 4, 5}) expected.push_back(text(height_key(h)));
  EXPECT_EQ(keys_under(db, "b2:rb:"), expected);
  // Four blocks are left, plus one key in each neighbouring family, which the deletion must not
  // touch.
  EXPECT_EQ(keys_under(db, "b2:r").size(), 6u);
}

TEST_P(StoreTest, CompactRangeSucceeds) {
  DB db = open_ok();
  ASSERT_TRUE(db.put(b("b2:c:1"), b("v")));
  // Because ';' follows ':' in byte order, the range from "b2:c:" to "b2:c;" covers exactly the
  // keys that begin with "b2:c:".
  EXPECT_TRUE(db.compact_range(b("b2:c:"), b("b2:c;")));
  EXPECT_EQ(value_of(db, "b2:c:1"), "v");
}

TEST_P(StoreTest, DataSurvivesReopenAndReadOnlyOpensSeeIt) {
  {
    DB db = open_ok();
    ASSERT_TRUE(db.put(b("b2:p:1"), b("one")));
    Batch batch;
    // A key with an empty value must also survive on disk as present, and the scan after reopening
    // expects it.
    batch.put(b("b2:p:2"), Bytes{});
    ASSERT_TRUE(db.write_batch(batch));
    // Closing here rather than at the end of the block lets the next lines use the DB once its
    // back end is gone.
    ASSERT_TRUE(db.close());
    auto after_close = db.get(b("b2:p:1"));
    ASSERT_FALSE(after_close);
    EXPECT_EQ(after_close.error().message(), "nil db");
  }
  auto read_only = open_read_only_with_backend(dir_.path(), GetParam().name, 0);
  ASSERT_TRUE(read_only) << read_only.error().message();
  EXPECT_EQ(scan(*read_only, "b2:p:"), (std::vector<std::pair<std::string, std::string>>{{"b2:p:1", "one"}, {"b2:p:2", ""}}));
  // A refused write is the store's own failure, whatever the caller was storing.
  const common::Status refused = read_only->put(b("b2:p:3"), b("three"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(common::kOwnFailure)) << refused.error().message();
  EXPECT_FALSE(std::filesystem::exists(lock_path())) << "a read-only open takes no lock";
  // A writer may open beside the reader.
  DB writer = open_ok();
  EXPECT_EQ(value_of(writer, "b2:p:1"), "one");
}

TEST_P(StoreTest, SecondWriterIsRefusedUntilTheFirstCloses) {
  DB first = open_ok();
  // Both opens happen in one process, so the lock has to conflict between two opens and not merely
  // between two processes.
  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "datadir is locked (another process may be running)");
  EXPECT_TRUE(second.error().is(kDatadirLockedError));
  ASSERT_TRUE(first.close());
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
  // The opened DB is a temporary that closes again at the end of this statement.
  EXPECT_TRUE(open());
}

// The holder never refreshes its lock file, so age alone cannot tell a long-running holder from a
// dead one; the flock it holds does.
TEST_P(StoreTest, LiveHolderIsNeverTakenOverHoweverOldItsLockFile) {
  DB holder = open_ok();
  ASSERT_TRUE(holder.put(b("b2:h:1"), b("holder")));
  common::FakeClock clock(common::Time::from_unix(1'800'000'000));
  // By the fake clock the lock file is now a full day old, while its holder is still open.
  set_mtime(lock_path(), clock.now() - std::chrono::hours(24));
  auto intruder = open(clock);
  ASSERT_FALSE(intruder);
  EXPECT_EQ(intruder.error().message(), "datadir is locked (another process may be running)");
  EXPECT_TRUE(std::filesystem::exists(lock_path()));
  // The refused attempt must not have disturbed the holder, which can go on writing.
  EXPECT_TRUE(holder.put(b("b2:h:2"), b("holder")));
}

// A lock file whose flock is free was left by a process that is gone (a crash, a forced exit):
// however young, it is taken over at once, and the takeover names the pid it found.
TEST_P(StoreTest, LeftBehindLockIsTakenOverAtOnce) {
  // The 5 nanoseconds show up as the last digit of the started_unix_nano value expected below, so
  // a stamp rounded to seconds or microseconds would fail.
  common::FakeClock clock(common::Time::from_unix(1'800'000'000, 5));
  // No store has been opened here yet, so the directory of the lock file, `lsm` for that back end,
  // has to be made first.
  ASSERT_TRUE(common::make_directories(lock_path().parent_path(), 0755));
  char host[256] = {};
  // One byte is held back from gethostname, so the zeroed buffer stays terminated even if the name
  // fills it.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // Only a text that yields a pid has it repeated in the message. An empty file, or one whose pid
  // is not a plain positive number, gives "unknown", and none of its text reaches the log.
  const struct {
    std::string left_behind;
    std::string said;
  } cases[] = {
      {"pid=4242\nstarted_unix_nano=1\nhostname=gone\n", "stale lock from pid 4242 taken over\n"},
      {"", "stale lock from pid unknown taken over\n"},
      {"pid=-1; rm -rf /\n", "stale lock from pid unknown taken over\n"},
  };
  for (const auto& c : cases) {
    // This writes the file without holding any lock on it, just as a process that has ended would
    // leave it.
    ASSERT_TRUE(common::replace_file_durably(lock_path(), lock_path().string() + ".tmp", b(c.left_behind)));
    std::vector<std::string> lines;
    common::Logger log([&](std::string_view line) { lines.emplace_back(line); });
    auto taken = open_with_backend(dir_.path(), GetParam().name, 8, "safe", clock, &log);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(lines, std::vector<std::string>{c.said});
    // The old content is replaced as a whole: the file now names this process, the clock's time
    // and this host.
    EXPECT_EQ(read_text(lock_path()),
              fmt::format("pid={}\nstarted_unix_nano=1800000000000000005\nhostname={}\n", ::getpid(), host));
    // Closed, the store leaves no lock file behind: the next open says nothing.
    ASSERT_TRUE(taken->close());
    EXPECT_FALSE(std::filesystem::exists(lock_path()));
  }
}

TEST_P(StoreTest, BackendNameIsTrimmedAndCaseFolded) {
  std::string shouted = " " + GetParam().name + "\t";
  // toupper is defined only for unsigned char values and EOF, hence the cast. For filekv the name
  // becomes " FILEKV\t".
  for (char& c : shouted) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto db = open_with_backend(dir_.path(), shouted, 0, "", common::real_clock());
  ASSERT_TRUE(db) << db.error().message();
  // The two back ends keep their lock files in different places, so this also shows which one the
  // name selected.
  EXPECT_TRUE(std::filesystem::exists(lock_path()));
}

// Writers on several threads: every rewrite of the single-file store holds every change made
// before it, so nothing is lost whatever the interleaving.
TEST_P(StoreTest, ConcurrentWritersLoseNothing) {
  {
    DB db = open_ok();
    // Each jthread joins when it is destroyed, and the vector is declared after the DB, so all
    // writers have finished before the DB closes.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value because the loop goes on changing `t` while the
      // threads run.
      writers.emplace_back([&db, t] {
        for (int i = 0; i < 10; ++i) {
          const std::string key = fmt::format("b2:t:{}:{:02}", t, i);
          EXPECT_TRUE(db.put(common::as_bytes(key), common::as_bytes(key)));
          EXPECT_TRUE(db.get(common::as_bytes(key)));
        }
      });
    }
  }
  DB reopened = open_ok();
  // Four threads with ten distinct keys each make 40. Counting after a reopen checks what reached
  // the disk, not what one DB held in memory.
  EXPECT_EQ(keys_under(reopened, "b2:t:").size(), 40u);
}

// The last argument names each instance after its back end. GoogleTest accepts only letters,
// digits and underscores there, which any further back-end name has to respect.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest,
                         ::testing::Values(BackendCase{"filekv", "LOCK"}, BackendCase{"lsm", "lsm/TARVEL_WRITER_LOCK"}),
                         [](const auto& info) { return info.param.name; });

TEST(Store, NilDbFailsEveryOperationButClose) {
  DB db;
  const std::string nil = "nil db";
  EXPECT_EQ(error_of(db.get(b("k"))).message(), nil);
  EXPECT_EQ(error_of(db.put(b("k"), b("v"))).message(), nil);
  EXPECT_EQ(error_of(db.del(b("k"))).message(), nil);
  // Even an empty batch, which would change nothing, is refused, since the back end is checked
  // before the batch is looked at.
  EXPECT_EQ(error_of(db.write_batch(Batch())).message(), nil);
  EXPECT_EQ(error_of(db.iter_prefix(b("k"), [](ByteSpan, ByteSpan) { return true; })).message(), nil);
  EXPECT_EQ(error_of(db.delete_range(b("a"), b("b"))).message(), nil);
  EXPECT_EQ(error_of(db.compact_range(b("a"), b("b"))).message(), nil);
  EXPECT_TRUE(error_of(db.write_batch(Batch())).is(common::kOwnFailure));
  EXPECT_TRUE(db.close());
}

TEST(Store, UnsupportedBackendIsQuotedAsPassed) {
  common::testing::TempDir dir;
  // Trimming touches the ends only, so "file\tkv" stays unknown, and "lsm2" shows that the whole
  // name has to match.
  for (std::string_view name : {"x", " rocks ", "lsm2", "file\tkv"}) {
    auto db = open_with_backend(dir.path(), name, 0, "safe");
    ASSERT_FALSE(db) << name;
    // The message quotes the name before trimming: " rocks " keeps both its spaces.
    EXPECT_EQ(db.error().message(), "unsupported db backend: " + common::quote(name));
    EXPECT_FALSE(open_read_only_with_backend(dir.path(), name, 0));
  }
  EXPECT_EQ(error_of(open_with_backend(dir.path(), "x", 0, "")).message(), "unsupported db backend: \"x\"");
  EXPECT_EQ(parse_backend(""), Backend::kFileKv);
}

TEST(Store, SyncModeParsing) {
  // No mode means that the text must be refused.
  struct Case { std::string_view text; std::optional<SyncMode> mode; };
  const Case cases[] = {{"", SyncMode::kSafe},         {"safe", SyncMode::kSafe}, {" FAST ", SyncMode::kFast},
                        {"Fast", SyncMode::kFast},     {"normal", SyncMode::kNormal}, {"\tNORMAL\n", SyncMode::kNormal},
                        {"sync", std::nullopt},        {"fast!", std::nullopt},   {"s afe", std::nullopt}};
  for (const Case& c : cases) {
    auto mode = parse_sync_mode(c.text);
    if (c.mode) {
      ASSERT_TRUE(mode) << c.text;
      EXPECT_EQ(*mode, *c.mode) << c.text;
    } else {
      ASSERT_FALSE(mode) << c.text;
      EXPECT_EQ(mode.error().message(), "invalid sync mode (safe|normal|fast)");
    }
  }
}

TEST(Store, LsmRefusesABadSyncModeAndLeavesNoLock) {
  common::testing::TempDir dir;
  auto bad = open_with_backend(dir.path(), "lsm", 0, "eventually");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid sync mode (safe|normal|fast)");
  // The sync text is parsed before the engine is opened, so the refusal comes before a lock file
  // could be made.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "lsm" / "TARVEL_WRITER_LOCK"));
  for (std::string_view mode : {"normal", "FAST"}) {
    // Each DB closes at the end of its turn of the loop, which frees the lock for the next mode.
    auto db = open_with_backend(dir.path(), "lsm", 0, mode);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE(db->put(b("b2:m"), common::as_bytes(mode)));
  }
  // The filekv back end has no sync modes and ignores the text.
  EXPECT_TRUE(open_with_backend(dir.path(), "filekv", 0, "eventually"));
}

// A write-ahead log damaged before its end costs the writes after the damage, which the store had
// acknowledged: the open says so, once, and keeps the writes before it. A record cut short at the
// very end is a write never acknowledged (the process ended inside it): it goes without a word.
TEST(Store, LsmSaysWhenADamagedLogLostAcknowledgedWrites) {
  constexpr int kWrites = 200;
  const struct {
    const char* name;
    // Lambdas without captures convert to plain function pointers, so each case can carry its own
    // way of damaging the log.
    void (*damage)(Bytes& log);
    bool said;
  } cases[] = {
      {"64 bytes flipped in the middle",
       [](Bytes& log) {
         // The writes are of equal size, so damage starting at half the log's length leaves
         // roughly the first half of them readable.
         for (std::size_t i = log.size() / 2; i < log.size() / 2 + 64; ++i) log[i] ^= 0xff;
       },
       true},
      {"the last record cut short", [](Bytes& log) { log.resize(log.size() - 10); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::testing::TempDir dir;
    // Zero padding makes byte order match write order; without it "10" would sort before "2", and
    // the kept keys could not be compared by position.
    const auto key = [](int i) { return fmt::format("b2:w:{:04}", i); };
    {
      // Each write is a record of the log either way; unsynced, the test is quicker.
      auto db = open_with_backend(dir.path(), "lsm", 0, "normal");
      ASSERT_TRUE(db) << db.error().message();
      // The DB closes at the end of this block, which must happen before its log is read and
      // changed.
      for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(db->put(common::as_bytes(key(i)), Bytes(512, std::uint8_t(i))));
    }
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "lsm")) {
      if (entry.path().extension() == ".log") logs.push_back(entry.path());
    }
    // The damage only has an effect if the reopened store reads its writes from this log. With
    // several logs it would be unclear which one to damage.
    ASSERT_EQ(logs.size(), 1u) << "the writes live in one write-ahead log";
    auto content = common::read_file_if_exists(logs[0]);
    ASSERT_TRUE(content && *content);
    Bytes log = std::move(**content);
    c.damage(log);
    ASSERT_TRUE(common::replace_file_durably(logs[0], logs[0].string() + ".tmp", log));

    // The first open after the damage, then the next one.
    std::optional<std::size_t> first_kept;
    // The first open meets the damage and may speak. The second must find the same writes and stay
    // silent, which shows that the first one settled the matter on disk.
    for (int open = 0; open < 2; ++open) {
      std::vector<std::string> lines;
      common::Logger said([&](std::string_view line) { lines.emplace_back(line); });
      auto db = open_with_backend(dir.path(), "lsm", 0, "safe", common::real_clock(), &said);
      ASSERT_TRUE(db) << db.error().message();
      const std::vector<std::string> kept = keys_under(*db, "b2:w:");
      // Key i has to stand at position i, so the survivors are an unbroken run from the first
      // write, with no gap where the damage was.
      for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], key(int(i))) << "the kept writes come first";
      if (first_kept) {
        EXPECT_EQ(kept.size(), *first_kept);
        EXPECT_EQ(lines, std::vector<std::string>{}) << "said again on the next open";
        continue;
      }
      first_kept = kept.size();
      if (!c.said) {
        EXPECT_EQ(kept.size(), std::size_t(kWrites - 1));
        EXPECT_EQ(lines, std::vector<std::string>{});
        continue;
      }
      // The limit is 150 of 200. About 100 are expected, so the margin allows for the engine
      // dropping more or less around the damage.
      EXPECT_LT(kept.size(), std::size_t(kWrites) * 3 / 4);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("store " + (dir.path() / "lsm").string() + ": write-ahead log damaged ("))
          << lines[0];
      EXPECT_TRUE(
          lines[0].ends_with("); opened at its last intact write: the writes it had acknowledged after that "
                             "are lost (a node fetches the missing blocks again from its peers)\n"))
          << lines[0];
    }
  }
}

TEST(Store, LsmRangeOperationsRefuseEmptyKeys) {
  common::testing::TempDir dir;
  auto db = open_with_backend(dir.path(), "lsm", 0, "");
  ASSERT_TRUE(db) << db.error().message();
  // Here the back end deletes the range itself, so an empty end is an error, unlike in the
  // scanning path, where it means no upper bound.
  EXPECT_EQ(error_of(db->delete_range({}, b("b"))).message(), "empty range");
  EXPECT_EQ(error_of(db->delete_range(b("a"), {})).message(), "empty range");
  EXPECT_EQ(error_of(db->compact_range(b("a"), {})).message(), "empty range");
}

// Without native range deletion the store scans the start key's family: an empty end has no upper
// bound, and keys of the range under another prefix stay.
TEST(Store, ScanningDeleteRangeWalksTheStartKeysFamilyOnly) {
  common::testing::TempDir dir;
  auto db = open_with_backend(dir.path(), "filekv", 0, "");
  ASSERT_TRUE(db) << db.error().message();
  put_all(*db, {"b2:a:1", "b2:a:2", "b2:a:3", "b2:b", "b2:b:1", "b2:c:1"});
  // The start key gives the prefix "b2:a:". "b2:a:1" lies below the start and stays, "b2:a:2" and
  // "b2:a:3" go, and "b2:b" and "b2:b:1" stay although they sort inside the range, because the
  // scan never reaches them.
  ASSERT_TRUE(db->delete_range(b("b2:a:2"), b("b2:c:")));
  EXPECT_EQ(keys_under(*db, "b2:"), (std::vector<std::string>{"b2:a:1", "b2:b", "b2:b:1", "b2:c:1"}));
  // The prefix "b2:b:" is what ends this deletion: "b2:b" lacks the final colon and "b2:c:1"
  // belongs to another family.
  ASSERT_TRUE(db->delete_range(b("b2:b:"), {}));
  EXPECT_EQ(keys_under(*db, "b2:"), (std::vector<std::string>{"b2:a:1", "b2:b", "b2:c:1"}));
  // The last ':' of "b2:b" is the one after "b2", so the scan walks everything under "b2:". It
  // skips "b2:a:1" as below the start, collects "b2:b" and stops at "b2:c:1", which is not below
  // the end.
  ASSERT_TRUE(db->delete_range(b("b2:b"), b("b2:c")));  // no ':' after the family: the whole key is the prefix
  EXPECT_EQ(keys_under(*db, "b2:"), (std::vector<std::string>{"b2:a:1", "b2:c:1"}));
}

// A rewrite goes to filekv.dat.tmp, synced, and is renamed over the data file: a crash mid-rewrite
// leaves the previous data file whole and at most a stray temporary file, which is never read.
TEST(Store, FileKvDataFileIsReplacedWholeOnEveryWrite) {
  common::testing::TempDir dir;
  const auto data = dir.path() / "filekv.dat";
  const auto temp = dir.path() / "filekv.dat.tmp";
  {
    auto db = open_with_backend(dir.path(), "filekv", 0, "");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->put(b("b2:f:1"), b("one")));
    EXPECT_FALSE(std::filesystem::exists(temp));
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    // The write bits of group and others are masked out on both sides, so mode 0664 passes as well
    // as 0644, while 0600 fails.
    EXPECT_EQ(info.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  }
  const std::string committed = read_text(data);
  // Plants the first 12 bytes of the real data file as the temporary file, as if a rewrite had
  // been cut off partway.
  ASSERT_TRUE(common::replace_file_durably(temp, dir.path() / "x.tmp", common::as_bytes(committed.substr(0, 12))));

  auto reopened = open_with_backend(dir.path(), "filekv", 0, "");
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(value_of(*reopened, "b2:f:1"), "one");
  // The stray file must not hinder the next rewrite, which uses the same temporary name and leaves
  // none behind.
  ASSERT_TRUE(reopened->put(b("b2:f:2"), b("two")));
  EXPECT_FALSE(std::filesystem::exists(temp));
  ASSERT_TRUE(reopened->close());
  auto again = open_read_only_with_backend(dir.path(), "filekv", 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(keys_under(*again, "b2:f:"), (std::vector<std::string>{"b2:f:1", "b2:f:2"}));
}

TEST(Store, FileKvOpensAnEmptyDataFileAndRefusesACorruptOne) {
  common::testing::TempDir dir;
  const auto data = dir.path() / "filekv.dat";
  // A data file of zero bytes counts as an empty store, unlike one with content that cannot be
  // decoded.
  ASSERT_TRUE(common::replace_file_durably(data, dir.path() / "t", {}));
  {
    auto db = open_with_backend(dir.path(), "filekv", 0, "");
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE(keys_under(*db, "").empty());
  }
  ASSERT_TRUE(common::replace_file_durably(data, dir.path() / "t", b("not a store")));
  auto corrupt = open_with_backend(dir.path(), "filekv", 0, "");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(), "decode " + data.string() + ": filekv: bad magic");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "LOCK")) << "a failed open releases the lock";
  // Reading alone does not make the content acceptable: the read-only open has to decode the same
  // file and fails as well.
  EXPECT_FALSE(open_read_only_with_backend(dir.path(), "filekv", 0));
}

}  // namespace
}  // namespace tarvel::store
