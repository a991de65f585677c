/*
 * Exercises the sealed print history through real files in a temporary folder, with a clock the
 * tests can move and a sealing step they can hold or make fail. Tests either seal JSON into
 * history.db by hand or change it through History operations, each driven to its end by await, and
 * then compare what the readers return with the unsealed text on disk. A History keeps its records
 * in memory once loaded, so a file prepared by hand must be in place before the first operation.
 * Further tests call select_page, summarize and parse_history_json directly. The last test kills a
 * forked writer process and checks that the file is still one complete version.
 */
#include "store/history.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <random>
#include <thread>

#include "store/protected_storage.h"
#include "harness/controlled_sealing.h"
#include "harness/temp_dir.h"
#include "harness/wait.h"
#include "store/history_json.h"

namespace lumaquill {
namespace {

namespace asio = boost::asio;
using test::TempDir;

// Record ages are written as offsets from this value, so a test can place a record exactly on the
// retention limit or one millisecond past it.
constexpr std::uint64_t kNow = 1765000000000;  // the fixture's clock

// Runs one operation to completion on a private io_context.
template <class T>
T await(asio::awaitable<T> operation) {
  asio::io_context io;
  // Held in an optional so that T needs no default constructor; it is filled before io.run()
  // returns normally.
  std::optional<T> result;
  // An exception thrown by the operation is rethrown from the completion handler. It then leaves
  // io.run() and reaches the test, so the empty result is not dereferenced.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(operation)); },
      [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // Blocks until the coroutine has finished, even while it waits for work on another thread,
  // because co_spawn counts as outstanding work. This keeps the locals captured by reference alive
  // for as long as they are used.
  io.run();
  return std::move(*result);
}

// Forcing the file backend keeps the tests independent of a desktop keyring. The key belongs to
// key_dir: two storages opened on the same folder can read each other's data, which the
// killed-writer test needs, and one opened on another folder cannot.
std::shared_ptr<ProtectedStorage> file_backed_storage(const std::filesystem::path& key_dir) {
  SecretBackendOptions options;
  options.force = SecretBackendKind::kFile;
  return open_protected_storage(key_dir, options);
}

// Sets no external id and no callback URL, so a record made here with "success" or "failed" owes
// no callback and counts as finished for pruning and clearing. Tests that need an owed callback
// add both fields themselves.
HistoryRecord make_record(std::string id, std::optional<std::string> print_result, std::uint64_t created_at) {
  HistoryRecord r;
  r.id = std::move(id);
  r.print_result = std::move(print_result);
  r.created_at = created_at;
  r.copies = 1.0;
  r.url = "https://files.example.com/doc.pdf";
  return r;
}

// Fills the request fields and leaves the error and callback-result fields empty, so the expected
// file text shows both written values and nulls. The "queued" status also means that pruning does
// not remove the record at any age.
HistoryRecord full_record() {
  HistoryRecord r;
  r.id = "0123456789abcdef0123456789abcdef";
  r.key_id = "printer-id";
  r.encrypted = true;
  r.platform = "Shop";
  r.ip = "203.0.113.5";
  r.printer_name = "Laser";
  r.url = "https://x.example/a.pdf";
  r.copies = 3.0;
  r.page_size = "A4";
  r.duplex = "long";
  r.color = "mono";
  r.orientation = "portrait";
  r.resolution = "600";
  r.external_id = "ext-1";
  r.callback_url = "https://cb.example/done";
  r.resumable = true;
  r.print_result = "queued";
  r.created_at = kNow;
  return r;
}

// A file that cannot be opened gives an empty string, not an error, so callers compare the result
// with bytes they know to be there.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes in place and does not create folders, so callers create the parent first. Truncation
// matters when a shorter text replaces a longer one, since left-over bytes would spoil the sealed
// data.
void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Members are built in the order of their declaration and destroyed in reverse. dir_ therefore
// comes before the paths and keys that lie in it, and history_ comes last so that the storage,
// pool and clock it uses outlive it.
class HistoryTest : public ::testing::Test {
 protected:
  // The data folder is named here but not created, which lets a test observe who creates it. The
  // clock callback reads now_ at each call, so storing a new value there moves time for a History
  // that already exists.
  HistoryTest()
      : data_dir_(dir_.path() / "appdata" / "Lumaquill"),
        storage_(file_backed_storage(dir_.path() / "keys")),
        history_(std::make_unique<History>(data_dir_, storage_, pool_, [this] { return now_.load(); })) {}

 public:  // the table-driven cases below reach into the fixture
  std::filesystem::path file() const { return data_dir_ / "history.db"; }

  // The JSON text inside history.db.
  std::string plain_file() {
    // Reads the disk afresh on each call and does not ask History, so it shows what was really
    // written. Because it returns a value it uses EXPECT, and a failed unseal yields an empty
    // string.
    std::string sealed = read_bytes(file());
    auto plain = storage_->unprotect(std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()));
    EXPECT_TRUE(plain.ok()) << plain.error();
    return plain.ok() ? std::string(plain->begin(), plain->end()) : std::string();
  }

  // Puts `json` in history.db, sealed as the agent would.
  void seal_into_file(std::string_view json) {
    // The folder may not exist yet, as History makes it on its first write. Call this before
    // history_ has loaded successfully; afterwards History works from memory and its next write
    // replaces whatever was put here.
    std::filesystem::create_directories(data_dir_);
    auto sealed = storage_->protect(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    write_bytes(file(), std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  }

  // A failed ASSERT ends this helper and not the test that called it, so the test goes on with the
  // failure recorded.
  void insert(const HistoryRecord& record) {
    auto status = await(history_->insert_record(record));
    ASSERT_TRUE(status.ok()) << status.error();
  }

  // Keeps the order of list_records, newest first, so comparing the vector checks the order as
  // well as the members.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& r : await(history_->list_records())) out.push_back(r.id);
    return out;
  }

  // Declared first because data_dir_ and storage_ are both initialised from its path.
  TempDir dir_;
  std::filesystem::path data_dir_;
  std::shared_ptr<ProtectedStorage> storage_;
  // The pool's own context: each operation is awaited on a context of its own (await above).
  asio::io_context pool_owner_;
  quireline::BlockingPool& pool_ = quireline::BlockingPool::install(pool_owner_, 8);
  // Atomic because operations also run on worker threads, where History may read the clock while
  // the test thread owns the fixture.
  std::atomic<std::uint64_t> now_{kNow};
  // Held by pointer so that a test can drop it and let other History objects read the file
  // instead.
  std::unique_ptr<History> history_;
};

// ---- the file ----

TEST_F(HistoryTest, WritesEveryKeyInDeclaredOrderWithCopiesAsAnInteger) {
  insert(full_record());
  // Empty fields are written as null and not left out. The record's own object starts after 36
  // characters, made of an opening brace, a quote, the 32-character id, a quote and a colon. One
  // closing brace follows it, so the substr at the end of this test skips 36 and drops 37 in all.
  EXPECT_EQ(plain_file(),
            "{\"0123456789abcdef0123456789abcdef\":{\"id\":\"0123456789abcdef0123456789abcdef\","
            "\"keyId\":\"printer-id\",\"encrypted\":true,\"platform\":\"Shop\",\"ip\":\"203.0.113.5\","
            "\"printerName\":\"Laser\",\"url\":\"https://x.example/a.pdf\",\"copies\":3,\"pageSize\":\"A4\","
            "\"duplex\":\"long\",\"color\":\"mono\",\"orientation\":\"portrait\",\"resolution\":\"600\","
            "\"externalId\":\"ext-1\",\"callbackUrl\":\"https://cb.example/done\",\"resumable\":true,"
            "\"printResult\":\"queued\",\"errorCode\":null,\"printError\":null,\"callbackResult\":null,"
            "\"callbackError\":null,\"createdAt\":1765000000000}}");
  auto back = await(history_->get_record(full_record().id));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full_record());
  // get_record can only say that there is a record or none. load_record wraps that in a result, so
  // a file that cannot be read is told apart from an id that is absent.
  auto loaded = await(history_->load_record(full_record().id));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, back);
  // An unknown id is a success that holds no record, not an error.
  auto absent = await(history_->load_record("absent"));
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_FALSE(absent->has_value());
  // The API's JSON form has the same members in the same order.
  EXPECT_EQ(to_json(*back).dump(), plain_file().substr(36, plain_file().size() - 37));
}

TEST_F(HistoryTest, MissingFileIsAnEmptyHistoryAndTheFirstChangeCreatesPrivateFolderAndFile) {
  // The readers must run before the insert: the check that follows them is meaningful only while
  // nothing has been written.
  EXPECT_TRUE(await(history_->list_records()).empty());
  EXPECT_EQ(await(history_->compute_summary()), Summary{});
  EXPECT_FALSE(std::filesystem::exists(data_dir_)) << "reading must not create anything";
  insert(make_record("a", "queued", kNow));
  struct stat info {};
  ASSERT_EQ(::stat(data_dir_.c_str(), &info), 0);
  // The mask drops the file-type bits from st_mode and leaves the permissions: owner only, with
  // search permission for the folder and without execute for the file.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Writing goes through this temporary name, and a successful write leaves nothing behind under
  // it.
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "history.db.tmp"));
}

TEST_F(HistoryTest, EmptyHistoryIsWrittenAsEmptyObject) {
  // "success" with no callback configured is finished, so clear_finished may remove it although it
  // is brand new.
  insert(make_record("a", "success", kNow));
  auto removed = await(history_->clear_finished());
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 1u);
  // Removing the last record keeps the file and writes an empty object, which is a valid history
  // on the next load.
  EXPECT_EQ(plain_file(), "{}");
}

TEST_F(HistoryTest, RecordsWithOnlyAnIdLoadWithDefaultsAndUnknownKeysAreIgnored) {
  // In y the unknown key comes before the id and holds nested lists, a null and a float, so the
  // reader has to skip a whole value and then carry on with the fields it knows.
  seal_into_file(R"({"x":{"id":"x"},"y":{"future":{"a":[1,2.5e3,null,"s"]},"id":"y","copies":2,"createdAt":5}})");
  auto x = await(history_->get_record("x"));
  ASSERT_TRUE(x.has_value());
  // Keys missing from the file must give the same values as a default-constructed record, so the
  // expectation names the id and nothing else.
  HistoryRecord expected;
  expected.id = "x";
  EXPECT_EQ(*x, expected);
  auto y = await(history_->get_record("y"));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(y->copies, 2.0);
  EXPECT_EQ(y->created_at, 5u);
}

// Earlier versions wrote every copy count in floating-point form (1.0): such a file reads,
// and the next write gives each whole count as an integer; a count that is not whole keeps its
// fraction.
TEST_F(HistoryTest, CopiesInAnyNumberFormReadAndAreWrittenAsIntegersWhenWhole) {
  struct Case {
    const char* stored;
    double read;
    const char* written;
  };
  // Each row gives the stored text, the number read from it and the text written back. "3e0" is
  // read as 3.0 and written as 3, while "2.5" is not whole and stays 2.5.
  const std::vector<Case> cases = {
      {"1.0", 1.0, "1"}, {"2", 2.0, "2"}, {"65535.0", 65535.0, "65535"}, {"3e0", 3.0, "3"},
      {"2.5", 2.5, "2.5"}, {"0.0", 0.0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // A folder of its own for each file: one process reads a history file once.
    const auto folder = dir_.path() / (std::string("copies-") + c.stored);
    std::filesystem::create_directories(folder);
    const std::string json = std::string(R"({"a":{"id":"a","copies":)") + c.stored + R"(,"createdAt":5}})";
    // Sealed with the fixture's storage, because the History made for this folder unseals with the
    // same one.
    auto sealed = storage_->protect(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    write_bytes(folder / "history.db", std::string(sealed->begin(), sealed->end()));
    History history(folder, storage_, pool_, [this] { return now_.load(); });
    auto read = await(history.get_record("a"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->copies, c.read);
    // Inserting b forces the whole file to be written, and a is written with it. Record a is dated
    // 5, far past retention, but it has no print result, so the pruning done by this change leaves
    // it in place.
    ASSERT_TRUE(await(history.insert_record(make_record("b", "queued", kNow))).ok());
    const std::string sealed_now = read_bytes(folder / "history.db");
    auto plain = storage_->unprotect(std::span(reinterpret_cast<const std::uint8_t*>(sealed_now.data()), sealed_now.size()));
    ASSERT_TRUE(plain.ok()) << plain.error();
    const std::string file_text(plain->begin(), plain->end());
    // The comma in the search text marks the end of the number. Without it, looking for "copies":2
    // would also be satisfied by "copies":2.5.
    EXPECT_NE(file_text.find(std::string(R"("copies":)") + c.written + ","), std::string::npos) << file_text;
    auto api = to_json(*read).dump();
    EXPECT_NE(api.find(std::string(R"("copies":)") + c.written + ","), std::string::npos) << api;
  }
}

// A file that does not load is reported by every modifying operation, read as empty by the
// readers, and never overwritten.
TEST_F(HistoryTest, UnreadableFileIsReportedAndNeverOverwritten) {
  // The prefix names the step that failed and the path; the part is looked for anywhere in the
  // message. An empty part is found in every string, so those rows check the prefix alone.
  struct Case {
    const char* name;
    std::function<void(HistoryTest&)> damage;
    std::string expected_prefix;
    std::string expected_part;
  };
  const std::string path = file().string();
  const std::vector<Case> cases = {
      {"record without id", [](HistoryTest& t) { t.seal_into_file(R"({"a":{"url":"u"}})"); },
       "parse " + path + ": ", "missing field `id` at line 1 column "},
      {"field twice", [](HistoryTest& t) { t.seal_into_file(R"({"a":{"id":"a","url":"u","url":"v"}})"); },
       "parse " + path + ": ", "duplicate field `url` at line 1 column 32"},
      {"copies as text", [](HistoryTest& t) { t.seal_into_file(R"({"a":{"id":"a","copies":"2"}})"); },
       "parse " + path + ": ", "expected a number"},
      {"syntax error on line 2", [](HistoryTest& t) { t.seal_into_file("{\"a\":{\"id\":\"a\"},\n \"b\" {}}"); },
       "parse " + path + ": ", "expected `:` at line 2 column 6"},
      {"not an object", [](HistoryTest& t) { t.seal_into_file("[]"); }, "parse " + path + ": ", "expected a map"},
      {"garbage instead of sealed data", [](HistoryTest& t) {
         std::filesystem::create_directories(t.data_dir_);
         write_bytes(t.file(), "not sealed at all");
       }, "decrypt " + path + ": CryptUnprotectData failed: ", ""},
      {"sealed under another master key", [](HistoryTest& t) {
         // The bytes are properly sealed, so this row fails on the key and not on the format,
         // unlike the garbage row before it.
         auto other = file_backed_storage(t.dir_.path() / "other-keys");
         std::filesystem::create_directories(t.data_dir_);
         auto sealed = other->protect(Bytes{'{', '}'});
         ASSERT_TRUE(sealed.ok());
         write_bytes(t.file(), std::string(sealed->begin(), sealed->end()));
       }, "decrypt " + path + ": CryptUnprotectData failed: ", ""},
      {"a folder in its place", [](HistoryTest& t) { std::filesystem::create_directories(t.file()); },
       "read " + path + ": ", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the damage of the previous row, which may even be a folder named history.db. The same
    // history_ serves all rows, yet each row expects its own error, so a failed load must be tried
    // again and not remembered.
    std::filesystem::remove_all(data_dir_);
    c.damage(*this);
    const bool is_folder = std::filesystem::is_directory(file());
    // A folder has no bytes to compare, so its row skips the check for unchanged content at the
    // end.
    const std::string before = is_folder ? "" : read_bytes(file());

    // The two updates fail here even though no record "a" was loaded. With a readable file an
    // unknown id would succeed, but this file cannot be read, so History cannot know what it would
    // overwrite.
    for (auto status : {await(history_->insert_record(make_record("new", "queued", kNow))),
                        await(history_->set_print_result("a", "success", std::nullopt, std::nullopt)),
                        await(history_->set_callback_result("a", "success", std::nullopt))}) {
      ASSERT_FALSE(status.ok());
      // rfind with position 0 tests for a prefix: it gives 0 when the message starts with the text
      // and npos otherwise.
      EXPECT_EQ(status.error().rfind(c.expected_prefix, 0), 0u) << status.error();
      EXPECT_NE(status.error().find(c.expected_part), std::string::npos) << status.error();
    }
    auto cleared = await(history_->clear_finished());
    ASSERT_FALSE(cleared.ok());
    EXPECT_EQ(cleared.error().rfind(c.expected_prefix, 0), 0u) << cleared.error();
    // load_records and load_record pass the failure on. A caller that must tell an empty history
    // from an unreadable one has to use them and not the list, get, query or summary calls below.
    auto loaded = await(history_->load_records());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().rfind(c.expected_prefix, 0), 0u) << loaded.error();
    auto one = await(history_->load_record("a"));
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().rfind(c.expected_prefix, 0), 0u) << one.error();

    EXPECT_TRUE(await(history_->list_records()).empty());
    EXPECT_FALSE(await(history_->get_record("a")).has_value());
    EXPECT_EQ(await(history_->compute_summary()), Summary{});
    EXPECT_EQ(await(history_->query_records({})).total, 0u);
    if (!is_folder) {
      EXPECT_EQ(read_bytes(file()), before) << "an unreadable history must stay as it was";
    }
  }
}

// A storage whose sealing fails, as a refused secret store would.
class RefusingStorage : public ProtectedStorage {
 public:
  // The message names the storage call, and History puts its own step and the path in front of it,
  // as the expected text in the next test shows.
  quireline::Result<Bytes> protect(std::span<const std::uint8_t>) override {
    return quireline::Err("CryptProtectData failed: the keyring is locked");
  }
  quireline::Result<Bytes> unprotect(std::span<const std::uint8_t>) override {
    return quireline::Err("CryptUnprotectData failed: the keyring is locked");
  }
};

TEST_F(HistoryTest, FailedWritesNameTheirStepAndKeepThePreviousFile) {
  // This record and its bytes are the baseline that every failed write below must leave as they
  // are.
  insert(make_record("old", "queued", kNow));
  const std::string before = read_bytes(file());
  const std::string path = file().string();
  // Placing something else under this name lets the test choose which step of the write fails.
  const std::string tmp = path + ".tmp";

  {
    History refusing(data_dir_, std::make_shared<RefusingStorage>(), pool_);
    // Nothing to unseal yet in a fresh folder, so the failure is the sealing one.
    History fresh(dir_.path() / "fresh", std::make_shared<RefusingStorage>(), pool_);
    auto status = await(fresh.insert_record(make_record("x", "queued", kNow)));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "encrypt " + (dir_.path() / "fresh" / "history.db").string() +
                                  ": CryptProtectData failed: the keyring is locked");
  }
  {
    // A dangling link where the parent folder should be: nothing to read, nowhere to write.
    const auto blocked = dir_.path() / "blocked";
    // A path through a dangling link looks like a missing file when read, so the history counts as
    // empty and the operation goes on to the write, where making the folder fails.
    std::filesystem::create_symlink(dir_.path() / "gone" / "away", blocked);
    History history(blocked / "Lumaquill", storage_, pool_);
    auto status = await(history.insert_record(make_record("x", "queued", kNow)));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "mkdir " + (blocked / "Lumaquill").string() + ": No such file or directory");
  }
  {
    // Opening a folder for writing is refused, so the failure comes at the create step, before any
    // byte is written.
    std::filesystem::create_directory(tmp);
    auto status = await(history_->insert_record(make_record("new", "queued", kNow)));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "create " + tmp + ": Is a directory");
    std::filesystem::remove(tmp);
  }
  {
    // Opening /dev/full succeeds and writing to it reports a full disk. The link thus gets the
    // writer past the create step and fails it at the write step.
    std::filesystem::create_symlink("/dev/full", tmp);
    auto status = await(history_->insert_record(make_record("new", "queued", kNow)));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "write " + tmp + ": No space left on device");
    // Removes the link and not the device it points to. If the name were already gone, remove
    // would return false without throwing.
    std::filesystem::remove(tmp);
  }
  EXPECT_EQ(read_bytes(file()), before);
  // The inserts that failed must be gone from memory too, otherwise "new" would be listed although
  // the file does not hold it.
  EXPECT_EQ(ids(), std::vector<std::string>{"old"});
  // The next write after the failures goes through.
  insert(make_record("new", "queued", kNow + 1));
  EXPECT_EQ(ids(), (std::vector<std::string>{"new", "old"}));
}

TEST_F(HistoryTest, TextThatIsNotUtf8IsStoredWithReplacementCharacters) {
  HistoryRecord r = make_record("a", "failed", kNow);
  // Neither 0xff nor 0xfe can occur in UTF-8. Each becomes one replacement character of its own,
  // the three bytes EF BF BD, so two bad bytes give two characters.
  r.printer_name = std::string("Laser \xff\xfe ok");
  // The NUL is appended separately because a std::string built from a literal stops at the first
  // one. These characters are valid UTF-8, so they must come back unchanged through JSON escapes.
  r.print_error = std::string("quote \" backslash \\ newline \n tab \t nul ") + '\0' + " end \x01";
  insert(r);
  auto back = await(history_->get_record("a"));
  ASSERT_TRUE(back.has_value()) << "the file must stay readable";
  EXPECT_EQ(*back->printer_name, "Laser \xEF\xBF\xBD\xEF\xBF\xBD ok");
  EXPECT_EQ(back->print_error, r.print_error);
}

// ---- pruning ----

TEST_F(HistoryTest, ChangesPruneFinishedRecordsOlderThan72HoursAndKeepUnfinishedOnes) {
  // The limit is inclusive: a finished record dated exactly at the cutoff is kept, and one dated a
  // millisecond earlier is removed.
  const std::uint64_t cutoff = kNow - kHistoryRetentionMs;
  auto with_callback = [](HistoryRecord r, std::optional<std::string> ext, std::optional<std::string> url,
                          std::optional<std::string> result) {
    r.external_id = std::move(ext);
    r.callback_url = std::move(url);
    r.callback_result = std::move(result);
    return r;
  };
  struct Case {
    HistoryRecord record;
    bool kept;
  };
  // A record goes only if it is old, its status is "success" or "failed", and no callback is owed.
  // A callback is owed while there is a non-empty external id, a callback URL and no callback
  // result. Any other status, including none or an unknown word, is kept at any age.
  const std::vector<Case> cases = {
      {make_record("at-cutoff", "success", cutoff), true},
      {make_record("past-cutoff", "success", cutoff - 1), false},
      {make_record("failed-old", "failed", 0), false},
      {with_callback(make_record("callback-owed", "success", cutoff - 1), "e", "https://cb", std::nullopt), true},
      {with_callback(make_record("callback-done", "success", cutoff - 1), "e", "https://cb", "failed"), false},
      {with_callback(make_record("no-external-id", "failed", cutoff - 1), "", "https://cb", std::nullopt), false},
      {with_callback(make_record("no-callback-url", "failed", cutoff - 1), "e", std::nullopt, std::nullopt), false},
      {make_record("queued-ancient", "queued", 0), true},
      {make_record("printing-old", "printing", cutoff - 1), true},
      {make_record("no-status", std::nullopt, 0), true},
      {make_record("odd-status", "paused", 0), true},
  };
  std::string json = "{";
  for (const auto& c : cases) {
    // The text holds just the opening brace before the first record, so a longer one means that a
    // comma is needed.
    if (json.size() > 1) json += ',';
    json += "\"" + c.record.id + "\":";
    append_record_json(json, c.record);
  }
  // The records are sealed directly because inserting them would not work: each insert prunes, and
  // the expired ones would vanish before the check.
  seal_into_file(json + "}");

  // Readers prune their copy only.
  const auto listed = ids();
  const std::string file_before = plain_file();
  for (const auto& c : cases) {
    EXPECT_EQ(std::find(listed.begin(), listed.end(), c.record.id) != listed.end(), c.kept) << c.record.id;
    EXPECT_NE(file_before.find("\"" + c.record.id + "\""), std::string::npos) << "list_records rewrote the file";
  }
  EXPECT_TRUE(await(history_->get_record("past-cutoff")).has_value()) << "get_record does not prune";

  // A callback result for an unknown id still rewrites (and prunes) the file.
  auto status = await(history_->set_callback_result("unknown", "success", std::nullopt));
  ASSERT_TRUE(status.ok()) << status.error();
  const std::string file_after = plain_file();
  for (const auto& c : cases) {
    EXPECT_EQ(file_after.find("\"" + c.record.id + "\"") != std::string::npos, c.kept) << c.record.id;
  }
}

TEST_F(HistoryTest, ClockBeforeRetentionWindowPrunesNothing) {
  // At time 1000 the retention period reaches back before zero. Plain unsigned subtraction would
  // wrap to a huge cutoff and make every record look expired, so the expected result is that
  // nothing is removed.
  HistoryEntries entries = {{"a", make_record("a", "success", 0)}};
  EXPECT_EQ(prune_expired(entries, 1000), 0u);
  EXPECT_EQ(entries.size(), 1u);
}

// ---- changes ----

TEST_F(HistoryTest, FinalPrintStatusIsNeverReplacedByANonFinalOne) {
  struct Case {
    const char* current;
    const char* next;
    bool applied;
  };
  // Only a step from a final status to a non-final one is refused. One final status may replace
  // another, and "printing" may go back to "queued".
  const std::vector<Case> cases = {
      {"queued", "printing", true},  {"printing", "success", true}, {"queued", "failed", true},
      {"failed", "printing", false}, {"success", "queued", false},  {"failed", "success", true},
      {"success", "failed", true},   {"printing", "queued", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.next);
    // The same id is used for each row; inserting replaces the whole record, so no row sees what
    // the previous one left.
    HistoryRecord r = make_record("job", c.current, kNow);
    r.error_code = "old_code";
    r.print_error = "old message";
    insert(r);
    auto status = await(history_->set_print_result("job", c.next, std::nullopt, "new message"));
    ASSERT_TRUE(status.ok()) << status.error();
    auto back = await(history_->get_record("job"));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->print_result, c.applied ? c.next : c.current);
    // The call passes no error code. When it is applied the old code is cleared; when it is
    // refused, status, code and message all stay, so they cannot get mixed from two reports.
    EXPECT_EQ(back->error_code, c.applied ? std::nullopt : std::optional<std::string>("old_code"));
    EXPECT_EQ(back->print_error, c.applied ? "new message" : "old message");
  }
}

TEST_F(HistoryTest, UpdatesOfUnknownIdsChangeNothingButStillSucceed) {
  insert(make_record("a", "queued", kNow));
  // Both updates succeed for an id that is not there, so success does not tell a caller that a
  // record was found.
  ASSERT_TRUE(await(history_->set_print_result("zzz", "success", std::nullopt, std::nullopt)).ok());
  ASSERT_TRUE(await(history_->set_callback_result("zzz", "success", std::nullopt)).ok());
  auto all = await(history_->list_records());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], make_record("a", "queued", kNow));
}

TEST_F(HistoryTest, CallbackResultSetsAndClearsItsError) {
  insert(make_record("a", "success", kNow));
  ASSERT_TRUE(await(history_->set_callback_result("a", "failed", "HTTP 502")).ok());
  auto failed = await(history_->get_record("a"));
  EXPECT_EQ(failed->callback_result, "failed");
  EXPECT_EQ(failed->callback_error, "HTTP 502");
  // Passing no error on the second report must erase "HTTP 502", or a record marked as successful
  // would still show an old failure.
  ASSERT_TRUE(await(history_->set_callback_result("a", "success", std::nullopt)).ok());
  auto done = await(history_->get_record("a"));
  EXPECT_EQ(done->callback_result, "success");
  EXPECT_EQ(done->callback_error, std::nullopt);
}

TEST_F(HistoryTest, InsertWithAnExistingIdReplacesTheWholeRecord) {
  insert(full_record());
  // The replacement lacks many fields that full_record sets, so the equality below fails if the
  // two were merged.
  HistoryRecord replacement = make_record(full_record().id, "failed", kNow + 5);
  insert(replacement);
  auto all = await(history_->list_records());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], replacement);
}

TEST_F(HistoryTest, ListsNewestFirstWithTiesInInsertionOrder) {
  // The two records at kNow - 10 share a time and are inserted with another one between them; they
  // must still come out in the order of insertion.
  insert(make_record("t1-first", "queued", kNow - 10));
  insert(make_record("t3", "queued", kNow));
  insert(make_record("t1-second", "queued", kNow - 10));
  insert(make_record("t2", "queued", kNow - 5));
  EXPECT_EQ(ids(), (std::vector<std::string>{"t3", "t2", "t1-first", "t1-second"}));
}

TEST_F(HistoryTest, ClearRemovesEveryFinishedRecordWhateverItsAge) {
  // Its print status is final but its callback is still outstanding, so it is not finished and
  // clearing must leave it. Removing it would lose the report that is still owed.
  HistoryRecord owed = make_record("owed", "success", kNow);
  owed.external_id = "e";
  owed.callback_url = "https://cb";
  insert(make_record("queued", "queued", kNow));
  insert(owed);
  insert(make_record("failed", "failed", kNow));
  auto removed = await(history_->clear_finished());
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 1u);
  // All three records have the same time, so the remaining two keep their insertion order.
  EXPECT_EQ(ids(), (std::vector<std::string>{"queued", "owed"}));
}

TEST_F(HistoryTest, ConcurrentOperationsLoseNoChange) {
  // Four worker threads run 40 inserts and 40 updates at once; each one reads and rewrites
  // the whole file, so any gap in the lock loses records or results.
  History second(data_dir_, storage_, pool_, [this] { return now_.load(); });  // same file, same lock
  asio::thread_pool workers(4);
  std::vector<std::future<quireline::Status>> done;
  for (int i = 0; i < 40; ++i) {
    // Odd numbers go through the second object and even ones through the first. If each kept a
    // view of its own, either would overwrite the other's records when it writes the whole file.
    History& via = i % 2 ? second : *history_;
    done.push_back(asio::co_spawn(workers, via.insert_record(make_record("r" + std::to_string(i), "queued", kNow)),
                                  asio::use_future));
  }
  // All inserts must be complete before the updates start. An update that overtook its insert
  // would find no record and still report success, leaving that record queued.
  for (auto& f : done) ASSERT_TRUE(f.get().ok());
  done.clear();
  for (int i = 0; i < 40; ++i) {
    // Every update goes through history_, including those for records that were inserted through
    // second, so it has to see the other object's changes.
    done.push_back(asio::co_spawn(
        workers, history_->set_print_result("r" + std::to_string(i), "success", std::nullopt, std::nullopt),
        asio::use_future));
  }
  for (auto& f : done) ASSERT_TRUE(f.get().ok());
  workers.join();
  Summary s = await(history_->compute_summary());
  EXPECT_EQ(s.print_success, 40u);
  EXPECT_EQ(s.print_queued, 0u);
}

// ---- memory and writes ----

// Changes that arrive while a write is in flight wait for the next write and share it; each
// one that reports success is in the file by then.
TEST_F(HistoryTest, ChangesDuringAWriteShareTheNextOneAndEachIsOnDiskWhenItReturns) {
  auto sealing = std::make_shared<test::ControlledSealing>(storage_);
  History history(data_dir_, sealing, pool_, [this] { return now_.load(); });
  asio::thread_pool workers(4);
  // Makes the next sealing wait until release(), which keeps the first write in flight for as long
  // as the test needs.
  sealing->hold();
  auto first = asio::co_spawn(workers, history.insert_record(make_record("first", "queued", kNow)), asio::use_future);
  // Without this wait, some of the changes below could be applied before the first write takes its
  // content and would be carried by it, which makes the count of writes unpredictable.
  sealing->wait_started(1);

  constexpr int kChanges = 30;
  std::vector<std::future<std::string>> faults;
  for (int i = 0; i < kChanges; ++i) {
    // Returns an empty text for success, so a worker thread reports its finding through the future
    // and leaves the assertion to the test thread.
    auto change = [this, &history, i]() -> asio::awaitable<std::string> {
      const std::string id = "r" + std::to_string(i);
      auto status = co_await history.insert_record(make_record(id, "queued", kNow));
      if (!status) co_return status.error();
      // Checked directly after the insert returns and against the disk, so a success reported
      // before the write is finished would be noticed.
      if (plain_file().find("\"" + id + "\"") == std::string::npos) co_return id + " reported success before it was on disk";
      co_return std::string();
    };
    // The closure is handed over and not the awaitable it would return. The captures of a
    // coroutine lambda live in the closure, and co_spawn keeps that alive, while the local
    // variable ends with this iteration.
    faults.push_back(asio::co_spawn(workers, std::move(change), asio::use_future));
  }
  // Every change is in memory, and visible, while the first write still waits.
  ASSERT_TRUE(test::wait_until([&] { return history.records_held() == kChanges + 1; }));
  // Reading does not wait for the write: sealing is still held, yet all 31 records are listed.
  EXPECT_EQ(await(history.list_records()).size(), static_cast<std::size_t>(kChanges + 1));
  sealing->release();
  auto first_status = first.get();
  ASSERT_TRUE(first_status.ok()) << first_status.error();
  for (auto& fault : faults) EXPECT_EQ(fault.get(), "");
  // One sealing for "first" and one for the 30 changes that waited behind it. A write for each
  // change would give 31.
  EXPECT_EQ(sealing->started(), 2) << "the changes made during the first write did not share the second";
  workers.join();
}

// A write that fails takes back every change it carried, and those made while it was in
// flight: memory and file agree again, and each caller gets the error.
TEST_F(HistoryTest, FailedWriteTakesBackTheChangesItCarried) {
  auto sealing = std::make_shared<test::ControlledSealing>(storage_);
  History history(data_dir_, sealing, pool_, [this] { return now_.load(); });
  // This insert uses up the first sealing, which is why the wait below is for the second.
  ASSERT_TRUE(await(history.insert_record(make_record("old", "queued", kNow))).ok());
  const std::string before = read_bytes(file());

  asio::thread_pool workers(2);
  sealing->hold();
  // Hold and failure are both set before the insert starts, so this insert's write is the one that
  // waits and then fails.
  sealing->fail_next();
  auto inserted = asio::co_spawn(workers, history.insert_record(make_record("new", "queued", kNow)), asio::use_future);
  sealing->wait_started(2);
  auto updated = asio::co_spawn(workers, history.set_print_result("old", "success", std::nullopt, std::nullopt),
                                asio::use_future);
  // Seeing the new status proves that the update was applied while the doomed write was in flight.
  // If it came after the failure, it would get a write of its own and succeed.
  ASSERT_TRUE(test::wait_until([&] { return await(history.get_record("old"))->print_result == "success"; }));
  sealing->release();

  const std::string expected = "encrypt " + file().string() + ": CryptProtectData failed: refused by the test";
  // The update gets the same error as the insert although the failing write did not start with it:
  // its change was made on top of records that are being taken back.
  for (auto* outcome : {&inserted, &updated}) {
    auto status = outcome->get();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), expected);
  }
  EXPECT_EQ(read_bytes(file()), before);
  auto held = await(history.list_records());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], make_record("old", "queued", kNow)) << "memory no longer agrees with the file";
  // The kept counters must be rolled back together with the records, so they are compared with a
  // fresh count.
  EXPECT_EQ(await(history.compute_summary()), summarize(held));

  // A failure must not block the history: the next change is written normally.
  ASSERT_TRUE(await(history.insert_record(make_record("later", "queued", kNow + 1))).ok());
  EXPECT_NE(plain_file().find("\"later\""), std::string::npos);
  workers.join();
}

// An operation that leaves every record as it was writes nothing (a whole file sealed and
// synced for nothing), and succeeds.
TEST_F(HistoryTest, OperationsThatChangeNoRecordWriteNothingAndSucceed) {
  auto sealing = std::make_shared<test::ControlledSealing>(storage_);
  History history(data_dir_, sealing, pool_, [this] { return now_.load(); });
  // Both retained, the first past 72 hours: the pruning every change makes removes nothing.
  HistoryRecord queued = make_record("queued", "queued", kNow - kHistoryRetentionMs - 1);
  queued.printer_name = std::string("Laser \xff");  // held as the file gives it back
  HistoryRecord owed = make_record("owed", "success", kNow);
  // The owed callback keeps this finished record from being cleared, which the clearing step below
  // relies on.
  owed.external_id = "ext";
  owed.callback_url = "https://cb.example/done";
  owed.outcome = "printed";
  owed.cups_job_id = 7;
  ASSERT_TRUE(await(history.insert_record(queued)).ok());
  ASSERT_TRUE(await(history.insert_record(owed)).ok());
  const std::string before = read_bytes(file());
  // Taken after both inserts, so any higher number later means that a step wrote the file.
  const int seals = sealing->started();

  struct Step {
    const char* name;
    std::function<quireline::Status()> operation;
  };
  // Drops the value of a result and keeps its success or error, so operations with different
  // return types fit in one table.
  auto status_of = [](const auto& result) { return result.ok() ? quireline::Status() : quireline::Err(result.error()); };
  // The first row passes the raw 0xff byte again while memory holds the replacement character. The
  // comparison must use the repaired text, or the record would look changed and be written each
  // time.
  const std::vector<Step> steps = {
      {"the same record again", [&] { return await(history.insert_record(queued)); }},
      {"the status it has", [&] { return await(history.set_print_result("queued", "queued", std::nullopt, std::nullopt)); }},
      {"a final status kept", [&] { return await(history.set_print_result("owed", "printing", "c", "m")); }},
      {"print result of an unknown id", [&] { return await(history.set_print_result("zzz", "failed", std::nullopt, "m")); }},
      {"callback result of an unknown id", [&] { return await(history.set_callback_result("zzz", "success", std::nullopt)); }},
      {"a final outcome kept", [&] { return status_of(await(history.set_outcomes({{"owed", "aborted", {}, 9, 8, 1}}))); }},
      {"nothing to clear", [&] {
         auto removed = await(history.clear_finished());
         if (removed.ok() && *removed != 0) return quireline::Status(quireline::Err("cleared a retained record"));
         return status_of(removed);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto status = step.operation();
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(sealing->started(), seals) << "the file was written again";
    // Written as a plain comparison so that a failure does not print two long blocks of sealed
    // bytes.
    EXPECT_TRUE(read_bytes(file()) == before) << "the file was replaced";
  }
  EXPECT_EQ(await(history.list_records()).size(), 2u);
  // A change that does change something is still written.
  ASSERT_TRUE(await(history.set_callback_result("owed", "success", std::nullopt)).ok());
  EXPECT_EQ(sealing->started(), seals + 1);
}

// A change that finds nothing to change while a write is under way saw the records that write
// carries: it reports that write's outcome, and a success only once they are on disk.
TEST_F(HistoryTest, OperationChangingNothingDuringAWriteReportsThatWrite) {
  auto sealing = std::make_shared<test::ControlledSealing>(storage_);
  History history(data_dir_, sealing, pool_, [this] { return now_.load(); });
  asio::thread_pool workers(1);
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the write fails" : "the write succeeds");
    const std::string id = fails ? "lost" : "kept";
    // Read again in each round because both rounds use the same sealing object and its count keeps
    // growing.
    const int seals = sealing->started();
    sealing->hold();
    if (fails) sealing->fail_next();
    auto inserted = asio::co_spawn(workers, history.insert_record(make_record(id, "queued", kNow)), asio::use_future);
    sealing->wait_started(seals + 1);
    // Run until it waits for a write: by then it has seen the record and found nothing to change.
    asio::io_context own;
    // Stays empty until the coroutine ends, so an empty text after the poll below means that the
    // operation is still waiting.
    std::string unchanged;
    asio::co_spawn(
        own,
        [&]() -> asio::awaitable<void> {
          // The record already has this status and no errors, so there is nothing to change and no
          // write of its own to wait for.
          auto status = co_await history.set_print_result(id, "queued", std::nullopt, std::nullopt);
          if (!status) {
            unchanged = status.error();
          } else {
            unchanged = plain_file().find("\"" + id + "\"") == std::string::npos ? "success before the record was on disk"
                                                                                : "ok";
          }
        },
        asio::detached);
    // Runs what is ready and returns without blocking. The waiting coroutine still counts as work,
    // so the context is not stopped and own.run() can finish it after the release.
    own.poll();
    ASSERT_TRUE(unchanged.empty()) << "it did not wait for the write under way: " << unchanged;
    sealing->release();
    own.run();
    auto first = inserted.get();
    // In the failing round both callers get the write's error. The second one changed nothing, but
    // the record it saw was taken back, so a success would have been false.
    const std::string expected =
        fails ? "encrypt " + file().string() + ": CryptProtectData failed: refused by the test" : "ok";
    EXPECT_EQ(first.ok() ? std::string("ok") : first.error(), expected);
    EXPECT_EQ(unchanged, expected);
    EXPECT_EQ(sealing->started(), seals + 1) << "the operation that changed nothing was written";
  }
  workers.join();
}

// The counters are kept by every change rather than counted at each request: after each step
// they equal a count over what the readers see, records past 72 hours included.
TEST_F(HistoryTest, CountersFollowEveryChange) {
  // Gives a record a callback to report, so it counts as pending once its print status is final
  // and no callback result is stored.
  auto owed = [](HistoryRecord r) {
    r.external_id = "e";
    r.callback_url = "https://cb";
    return r;
  };
  struct Step {
    const char* name;
    std::function<quireline::Status(HistoryTest&)> change;
  };
  // The steps build on one another. Record a goes from queued to failed with its callback done and
  // then expires; b is replaced by a queued record; the insert of c prunes a, and clearing removes
  // c. That leaves b alone.
  const std::vector<Step> steps = {
      {"insert queued", [&](HistoryTest& t) { return await(t.history_->insert_record(owed(make_record("a", "queued", kNow)))); }},
      {"insert finished", [](HistoryTest& t) { return await(t.history_->insert_record(make_record("b", "success", kNow))); }},
      {"printing", [](HistoryTest& t) { return await(t.history_->set_print_result("a", "printing", std::nullopt, std::nullopt)); }},
      {"final with callback owed", [](HistoryTest& t) { return await(t.history_->set_print_result("a", "failed", "c", "m")); }},
      {"late printing ignored", [](HistoryTest& t) { return await(t.history_->set_print_result("a", "printing", std::nullopt, std::nullopt)); }},
      {"replaced whole", [&](HistoryTest& t) { return await(t.history_->insert_record(make_record("b", "queued", kNow - 1))); }},
      {"callback done", [](HistoryTest& t) { return await(t.history_->set_callback_result("a", "failed", "HTTP 502")); }},
      {"72 hours later, before any change", [](HistoryTest& t) {
         // Moves the clock and changes nothing else. Record a, dated kNow, is now 10 ms past
         // retention, so readers already hide it and the counters must leave it out before any
         // change has pruned it.
         t.now_ = kNow + kHistoryRetentionMs + 10;
         return quireline::Status();
       }},
      {"a change prunes", [](HistoryTest& t) { return await(t.history_->insert_record(make_record("c", "success", t.now_.load()))); }},
      {"clear", [](HistoryTest& t) { return quireline::Status(await(t.history_->clear_finished()).ok() ? quireline::Status() : quireline::Err("clear")); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto status = step.change(*this);
    ASSERT_TRUE(status.ok()) << status.error();
    // The list is counted from scratch, which makes it an independent check on counters that each
    // change adjusts.
    EXPECT_EQ(await(history_->compute_summary()), summarize(await(history_->list_records())));
  }
  EXPECT_EQ(ids(), std::vector<std::string>{"b"});
}

// ---- queries and counters ----

HistoryQuery query_of(std::optional<std::string> q, std::optional<std::string> print_result = std::nullopt,
                    std::optional<std::string> callback_result = std::nullopt) {
  // A value left out switches that filter off. Limit and offset keep their defaults, since the
  // filter cases are smaller than one page.
  HistoryQuery query;
  query.q = std::move(q);
  query.print_result = std::move(print_result);
  query.callback_result = std::move(callback_result);
  return query;
}

// Holds no state: the sample is built anew on each call, so a test may add to its copy.
class HistoryQueryTest : public ::testing::Test {
 protected:
  // Times fall from 50 to 10 in the order of the list, so the sample is already newest first and
  // the expected ids can be read from top to bottom.
  static std::vector<HistoryRecord> sample() {
    auto make = [](std::string id, std::string status, std::uint64_t created_at) {
      HistoryRecord r = make_record(std::move(id), std::move(status), created_at);
      r.url = "https://files.example.com/page.html";
      return r;
    };
    HistoryRecord pdf = make("aaa", "success", 50);
    pdf.url = "https://files.example.com/Report.pdf";
    pdf.external_id = "ext";
    pdf.callback_url = "https://cb";  // callback pending
    HistoryRecord rejected = make("bbb", "failed", 40);
    // The empty URL and the error code set this record apart from the next one, whose message
    // contains the same words and is searched.
    rejected.url = "";
    rejected.error_code = "printer_not_found";
    HistoryRecord described = make("ccc", "failed", 30);
    described.print_error = "Printer not found: ÄRGER-Laser";
    described.callback_result = "failed";
    HistoryRecord queued = make("ddd", "queued", 20);
    // The callback is configured but the job is not final, so this record must not count as
    // pending.
    queued.external_id = "ext";
    queued.callback_url = "https://cb";
    HistoryRecord called = make("eee", "success", 10);
    called.callback_result = "success";
    // The capital sigma at the end of a word lowercases to its final form, so lowercasing letter
    // by letter would not match the query text.
    called.printer_name = "ΟΔΟΣ";
    return {pdf, rejected, described, queued, called};
  }

  static std::vector<std::string> ids_of(const HistoryPage& page) {
    std::vector<std::string> out;
    for (const auto& r : page.items) out.push_back(r.id);
    return out;
  }
};

TEST_F(HistoryQueryTest, FiltersBySearchTextStatusAndCallbackState) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    HistoryQuery query;
    V expected;
  };
  // "none" picks records with a final status, a configured callback and no result, which is aaa
  // alone: ddd is still queued, and bbb has no callback to report. "pending" gets no such
  // treatment; it is compared with the stored results and matches none.
  const std::vector<Case> cases = {
      {"no filter", query_of(std::nullopt), V{"aaa", "bbb", "ccc", "ddd", "eee"}},
      {"empty q keeps all", query_of(""), V{"aaa", "bbb", "ccc", "ddd", "eee"}},
      {"q ignores case", query_of("PDF"), V{"aaa"}},
      {"errorCode is not searched", query_of("printer_not_found"), V{}},
      {"printError is", query_of("printer not found"), V{"ccc"}},
      {"non-ASCII lowercasing", query_of("ärger"), V{"ccc"}},
      {"final sigma", query_of("οδος"), V{"eee"}},
      {"q is not trimmed", query_of(" pdf"), V{}},
      {"id is searched", query_of("DDD"), V{"ddd"}},
      {"printResult is searched", query_of("QUEUED"), V{"ddd"}},
      {"print_result exact", query_of(std::nullopt, "failed"), V{"bbb", "ccc"}},
      {"print_result case-sensitive", query_of(std::nullopt, "Failed"), V{}},
      {"callback none = pending", query_of(std::nullopt, std::nullopt, "none"), V{"aaa"}},
      {"callback pending is no status", query_of(std::nullopt, std::nullopt, "pending"), V{}},
      {"callback exact", query_of(std::nullopt, std::nullopt, "failed"), V{"ccc"}},
      {"filters combine", query_of("example", "success", "success"), V{"eee"}},
  };
  for (const auto& c : cases) {
    HistoryPage page = select_page(sample(), c.query);
    EXPECT_EQ(ids_of(page), c.expected) << c.name;
    // The total counts the matches before paging.
    EXPECT_EQ(page.total, c.expected.size()) << c.name;
  }

  // The history's own query, which searches the lowercase text it keeps for each record, finds
  // the same records.
  TempDir dir;
  asio::io_context pool_owner;
  auto& pool = quireline::BlockingPool::install(pool_owner, 2);
  // At time 100 the retention period starts before zero, so nothing is pruned although the records
  // carry tiny times.
  History history(dir.path(), file_backed_storage(dir.path() / "keys"), pool, [] { return std::uint64_t{100}; });
  for (const auto& r : sample()) ASSERT_TRUE(await(history.insert_record(r)).ok());
  HistoryRecord dotted = make_record("fff", "paused", 5);
  // The default URL contains "doc.pdf" and "example", which would make this record match the
  // search rows above.
  dotted.url.reset();
  dotted.printer_name = "\xC4\xB0stanbul";  // "İ" lowercases to "i" and a combining dot
  ASSERT_TRUE(await(history.insert_record(dotted)).ok());
  for (const auto& c : cases) {
    HistoryPage page = await(history.query_records(c.query));
    // The extra record is the oldest and has an odd status and no callback, so it is added at the
    // end and only in rows that filter nothing.
    V expected = c.expected;
    if (!c.query.q || c.query.q->empty()) {
      if (!c.query.print_result && !c.query.callback_result) expected.push_back("fff");
    }
    EXPECT_EQ(ids_of(page), expected) << c.name;
  }
  EXPECT_EQ(ids_of(await(history.query_records(query_of("i\xCC\x87stan")))), V{"fff"});
  // Capital input must be lowercased to the same two-character form as the stored text, one letter
  // having become two.
  EXPECT_EQ(ids_of(await(history.query_records(query_of("\xC4\xB0STAN")))), V{"fff"});
}

TEST_F(HistoryQueryTest, PagesWithCappedLimitAndOffset) {
  std::vector<HistoryRecord> many;
  // Ids count up from 1000 while times count down, so newest-first order is id order, and the
  // record at offset n has the id 1000 + n.
  for (int i = 0; i < 250; ++i) many.push_back(make_record(std::to_string(1000 + i), "queued", 1000 - i));
  struct Case {
    std::optional<std::uint64_t> limit, offset;
    std::size_t items;
    std::string first;
  };
  // No limit means 20 and a limit above 200 is cut to 200. A limit of 0 is honoured and gives no
  // items. With offset 245 just 5 of the 250 records remain, starting at "1245", and an offset at
  // or past the end gives an empty page.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 20, "1000"},
      {500, std::nullopt, 200, "1000"},
      {0, std::nullopt, 0, ""},
      {10, 245, 5, "1245"},
      {10, 250, 0, ""},
      {10, 1000000, 0, ""},
  };
  for (const auto& c : cases) {
    HistoryQuery query;
    query.limit = c.limit;
    query.offset = c.offset;
    HistoryPage page = select_page(many, query);
    // The total is the same for each row, even when the page is empty.
    EXPECT_EQ(page.total, 250u);
    ASSERT_EQ(page.items.size(), c.items);
    if (c.items) {
      EXPECT_EQ(page.items.front().id, c.first);
    }
  }
}

TEST_F(HistoryQueryTest, SummaryCountsStatusesAndCallbacks) {
  auto records = sample();
  records.push_back(make_record("fff", "paused", 0));
  records.push_back(make_record("ggg", std::nullopt, 0));
  // The two added records have an unknown status and none, and raise no counter. Of the sample,
  // aaa and eee are successes, bbb and ccc failures, and ddd is queued.
  Summary s = summarize(records);
  EXPECT_EQ(s, (Summary{.print_queued = 1, .print_printing = 0, .print_success = 2, .print_failed = 2,
                        .callback_pending = 1, .callback_success = 1, .callback_failed = 1}));
  EXPECT_EQ(to_json(s).dump(),
            R"({"printQueued":1,"printPrinting":0,"printSuccess":2,"printFailed":2,)"
            R"("callbackPending":1,"callbackSuccess":1,"callbackFailed":1})");
}

TEST_F(HistoryTest, QueryAndSummaryReadTheFile) {
  // Nothing reads the history between the passes, so the later file replaces the earlier one and
  // the checks see just the second: one expired record and one current one.
  for (const auto& r : std::vector<HistoryRecord>{make_record("old", "success", kNow - kHistoryRetentionMs - 1),
                                                  make_record("new", "success", kNow)}) {
    seal_into_file("{}");
    std::string json = "{\"old\":";
    append_record_json(json, make_record("old", "success", kNow - kHistoryRetentionMs - 1));
    json += ",\"new\":";
    append_record_json(json, r);
    seal_into_file(json + "}");
  }
  // Both URLs contain this text when case is ignored, so a total of 1 shows that the expired
  // record was dropped and not merely filtered out by the search.
  HistoryPage page = await(history_->query_records(query_of("DOC.PDF")));
  EXPECT_EQ(page.total, 1u) << "records past 72 hours are already gone";
  EXPECT_EQ(await(history_->compute_summary()).print_success, 1u);
}

// ---- the reader against a reference JSON parser ----

TEST(HistoryJson, AcceptsExactlyWhatStandardJsonAccepts) {
  // Each value sits in a key the record does not know, so the generic reader must judge it.
  const std::vector<std::string> values = {
      "0", "-0", "01", "1.", ".5", "1e5", "1E+5", "1e", "-", "+1", "1.5e-3", "[]", "[1,]", "[,1]", "{}",
      R"({"a":1,})", R"({"a" 1})", R"({1:2})", "true", "tru", "nul", "\"\\u00e9\"", "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"", "\"\\ude00\"", "\"\\x\"", "\"a\tb\"", "\"\xc3\xa9\"", "\"\xc3\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"\xc0\xaf\"", "[[[[[]]]]]", "\"\\/\"", "1 2", "NaN", "[1 2]"};
  for (const auto& v : values) {
    // The value is pasted in unquoted, so a malformed one breaks the whole document. "1 2", for
    // example, leaves a stray 2 where a comma or brace has to follow.
    const std::string doc = R"({"r":{"id":"r","extra":)" + v + "}}";
    EXPECT_EQ(parse_history_json(doc).ok(), nlohmann::json::accept(doc)) << v;
  }
  // Blank space after the outer object is accepted; more content is not, even if it is valid JSON
  // by itself.
  for (const std::string tail : {"", " ", "\n", " x", "{}"}) {
    const std::string doc = "{}" + tail;
    EXPECT_EQ(parse_history_json(doc).ok(), nlohmann::json::accept(doc)) << tail;
  }
}

TEST(HistoryJson, DecodesStringsAsStandardJsonDoes) {
  for (const std::string text : {R"("plain")", R"("\u00e9\ud83d\ude00\n\"\\\/\b\f\r\t")", "\"\xe4\xb8\xad\xe6\x96\x87\""}) {
    // The id carries the text because it is a required string field that the reader decodes and
    // hands back.
    auto parsed = parse_history_json(R"({"r":{"id":)" + text + "}}");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->at(0).second.id, nlohmann::json::parse(text).get<std::string>());
  }
}

TEST(HistoryJson, RejectsValuesOfTheWrongTypeAndDeepNesting) {
  // The large createdAt is 2 to the power of 64, one more than an unsigned 64-bit number holds,
  // and must be refused and not wrapped to 0. Likewise 1e999 is beyond a double and must not
  // become infinity.
  for (const std::string record : {R"({"id":1})", R"({"id":null})", R"({"id":"a","encrypted":null})",
                                   R"({"id":"a","createdAt":-1})", R"({"id":"a","createdAt":1.5})",
                                   R"({"id":"a","createdAt":18446744073709551616})", R"({"id":"a","url":5})",
                                   R"({"id":"a","copies":1e999})", R"([])"}) {
    EXPECT_FALSE(parse_history_json(R"({"r":)" + record + "}").ok()) << record;
  }
  // The deep value sits under an unknown key, so even skipped content is subject to the limit.
  // Nesting of this depth ends in an error message and not in ever deeper recursion.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto parsed = parse_history_json(R"({"r":{"id":"r","x":)" + deep + "}}");
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().find("recursion limit"), std::string::npos) << parsed.error();
}

// Objects and lists, at the top, in a record and inside unknown members, open and close by
// the same rules; each malformed shape is named.
TEST(HistoryJson, ContainersAreReadStrictlyAtEveryLevel) {
  // Each message is matched as a prefix, which leaves the position after it free.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"r":{"id":"a",}})", "trailing comma"},
      {R"({"r":{"id":"a"},})", "trailing comma"},
      {R"({"r":{"id":"a","x":[1,]}})", "trailing comma"},
      {R"({"r":{"id":"a","x":{"k":1,}}})", "trailing comma"},
      {R"({"r":{"id":"a" "url":"b"}})", "expected `,` or `}`"},
      {R"({"r":{"id":"a","x":[1 2]}})", "expected `,` or `]`"},
      {R"({"r":{"id":"a")", "EOF while parsing an object"},
      {R"({"r":{"id":"a","x":[1)", "EOF while parsing a list"},
      {R"({"r":{"id":"a","x":{1:2}}})", "key must be a string"},
      {R"({"r":{"id":"a" : "b"}})", "expected `,` or `}`"},
      {R"({"r":{"id":"a"}} x)", "trailing characters"},
  };
  for (const auto& [text, message] : refused) {
    auto parsed = parse_history_json(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_TRUE(parsed.error().starts_with(message)) << text << " -> " << parsed.error();
  }
  auto empty = parse_history_json(" { } ");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());
  // Empty and nested containers come before the id, so the reader must end each skipped value at
  // exactly the right bracket to find it.
  auto nested = parse_history_json(R"({"r":{"x":{},"y":[],"z":{"k":[1,{"m":null}]},"id":"a"}})");
  ASSERT_TRUE(nested.ok()) << nested.error();
  EXPECT_EQ(nested->at(0).second.id, "a");
}

TEST(HistoryJson, LaterRecordWithTheSameKeyWins) {
  auto parsed = parse_history_json(R"({"a":{"id":"a","url":"1"},"b":{"id":"b"},"a":{"id":"a","url":"2"}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // The repeated key replaces the value but keeps the place of its first appearance, so a is still
  // at index 0, now with url "2", and b is not moved.
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ(parsed->at(0).second.url, "2");
}

// ---- killed writers ----

// A writer killed at any moment leaves history.db as one of the versions it wrote: every
// version holds the base records plus the first n extra ones, for some n.
TEST_F(HistoryTest, WriterKilledAtRandomMomentsLeavesOldOrNewVersion) {
  constexpr int kBase = 200;  // enough that each write takes a while
  constexpr int kKills = 60;
  // The content depends on n alone, so the parent can rebuild what the child wrote and compare all
  // of it. The message length varies with n, which makes successive versions of the file differ in
  // size.
  auto extra_record = [](int n) {
    HistoryRecord r = make_record("extra-" + std::to_string(n), "queued", kNow + static_cast<std::uint64_t>(n));
    r.print_error = std::string(static_cast<std::size_t>(n % 300), 'x');
    return r;
  };
  {
    std::string json = "{";
    for (int i = 0; i < kBase; ++i) {
      // These records are queued, so no write in this test prunes them, and their number must stay
      // at kBase throughout.
      HistoryRecord r = full_record();
      r.id = "base-" + std::to_string(i);
      if (i) json += ',';
      json += "\"" + r.id + "\":";
      append_record_json(json, r);
    }
    seal_into_file(json + "}");
  }
  const std::string key_dir = (dir_.path() / "keys").string();
  // Each round reads the file as a restarted agent would: through a History of its own.
  history_.reset();
  // The fixed seed repeats the same delays on each run, though the point a kill hits still depends
  // on scheduling.
  std::mt19937 random(12345);
  // The number of extra records in the last file seen. The next child continues from it, so the
  // numbers have no gaps from one round to the next.
  int written_before = 0;
  int max_seen = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Only the calling thread exists in the child after a fork, so the parent's pool cannot serve
    // it and it needs one of its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child: a fresh runtime of its own, appending extra records one change at a time.
      ::close(ready[0]);
      asio::io_context pool_owner;
      auto& pool = quireline::BlockingPool::install(pool_owner, 2);
      History writer(data_dir_, file_backed_storage(key_dir), pool, [] { return kNow; });
      // The byte tells the parent that setup is over, so the delay is measured from there. The
      // child leaves through _exit, which skips destructors and exit handlers that belong to the
      // parent's test run.
      if (::write(ready[1], "r", 1) != 1) ::_exit(2);
      // Has no end of its own: the child stops when it is killed, or with an exit code if a write
      // to the history or to the pipe fails.
      for (int n = written_before;; ++n) {
        asio::io_context io;
        auto done = asio::co_spawn(io, writer.insert_record(extra_record(n)), asio::use_future);
        io.run();
        if (!done.get().ok()) ::_exit(3);
        if (::write(ready[1], "w", 1) != 1) ::_exit(2);  // one change completed
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its write end, so if the child dies early this read returns 0 and the
    // test fails, where it would otherwise hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Every other round lets one change complete first, so the kills also find a history that
    // this writer has already replaced. A change takes some milliseconds here: the random
    // delay puts the kill before, inside or between changes.
    if (kill % 2 == 1) {
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
    ::kill(child, SIGKILL);
    ::close(ready[0]);
    int status = 0;
    // The file is examined only after this call, when the writer is certainly gone and cannot
    // change it any more.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Telling a signal from a normal exit matters: exit codes 2 and 3 mean that the child's own
    // pipe or history write failed, which is not the kill being tested.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with status " << status;

    History restarted(data_dir_, storage_, pool_, [] { return kNow; });
    // Uses the loader that reports errors, since the plain list would show a damaged file as an
    // empty history.
    auto loaded = await(restarted.load_records());
    ASSERT_TRUE(loaded.ok()) << "after kill " << kill << ": " << loaded.error();
    int base = 0;
    int extras = 0;
    for (const auto& r : *loaded) {
      if (r.id.rfind("base-", 0) == 0) ++base;
      else ++extras;
    }
    ASSERT_EQ(base, kBase) << "after kill " << kill;
    // A higher number is fine, as the child may have finished several changes; a lower one means
    // that a version already seen on disk was lost.
    ASSERT_GE(extras, written_before) << "a finished write was lost";
    for (const auto& r : *loaded) {
      if (r.id.rfind("extra-", 0) != 0) continue;
      // "extra-" has six characters, so "extra-12" gives 12.
      const int n = std::stoi(r.id.substr(6));
      // The numbers are distinct because they are record ids. If all of them are below their
      // count, they must be exactly 0 to extras - 1, with none missing.
      ASSERT_LT(n, extras) << "versions hold the first n extras only";
      // Comparing the whole record also catches a file that parses but has mixed or shortened
      // content.
      ASSERT_EQ(r, extra_record(n)) << "after kill " << kill;
    }
    written_before = extras;
    max_seen = std::max(max_seen, extras);
  }
  EXPECT_GT(max_seen, 0) << "no write ever completed before a kill: the test proved nothing";
  std::printf("[          ] %d kills; the writer completed %d changes in all\n", kKills, max_seen);
}

}  // namespace
}  // namespace lumaquill
