#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/testutil.h"
#include "pgtest.h"
#include "pg/pool.h"

namespace hopgate::pg {
namespace {

using namespace std::chrono_literals;
using pgtest::TestStop;

// Polls `pred` until it holds or `limit` passes; returns whether it held.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  base::Stop idle = base::Stop::NewRoot();
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    idle.WaitFor(10ms);
  }
  return true;
}

class PoolTest : public pgtest::DatabaseTest {
 protected:
  std::unique_ptr<Pool> newPool(const std::string& params = "") {
    auto p = Pool::New(TestStop(), params.empty() ? uri_ : pgtest::AddParam(uri_, params));
    EXPECT_TRUE(p) << p.error().text;
    return p ? std::move(*p) : nullptr;
  }
};

// Environment variables and the service file fill what the string leaves out, as libpq defines.
TEST_F(PoolTest, LibpqDefaultsApply) {
  std::map<std::string, std::string> parts;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(uri_.c_str(), &err);
  ASSERT_NE(opts, nullptr);
  for (auto* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) parts[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  const std::string service_file = "/tmp/hg_test_service_" + db_ + ".conf";
  {
    std::ofstream f(service_file);
    f << "[hgtest]\nhost=" << parts["host"] << "\nport=" << parts["port"] << "\nuser=" << parts["user"]
      << "\ndbname=" << db_ << "\nsslmode=disable\n";
  }
  struct Env {
    const char* name;
    std::string value;
  };
  const std::vector<Env> env = {{"PGHOST", parts["host"]},       {"PGPORT", parts["port"]},
                                {"PGUSER", parts["user"]},       {"PGSSLMODE", "disable"},
                                {"PGSERVICEFILE", service_file}, {"PGDATABASE", db_}};
  for (const auto& e : env) setenv(e.name, e.value.c_str(), 1);
  // Undone on every path, failed assertions included, so later tests see a clean environment.
  struct Cleanup {
    const std::vector<Env>& env;
    const std::string& file;
    ~Cleanup() {
      for (const auto& e : env) unsetenv(e.name);
      std::remove(file.c_str());
    }
  } cleanup{env, service_file};
  const char* strings[] = {"", "pool_max_conns=2 ", "postgres://", "service=hgtest",
                           "postgresql:///?service=hgtest&pool_max_conns=1"};
  for (const char* cs : strings) {
    SCOPED_TRACE(cs);
    auto p = Pool::New(TestStop(), cs);
    ASSERT_TRUE(p) << p.error().text;
    auto db = (*p)->Query(TestStop(), "SELECT current_database()");
    ASSERT_TRUE(db) << db.error().text;
    auto more = db->Next();
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(db->Bytes(0), db_);
  }
  // A service the file does not define is refused when the pool is made, not at every use.
  auto missing = Pool::New(TestStop(), "service=nosuch");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("nosuch"), std::string::npos) << missing.error().text;
}

TEST_F(PoolTest, AcquireEndsAtStopOrDeadline) {
  auto pool = newPool("pool_max_conns=1");
  auto held = pool->Acquire(TestStop());
  ASSERT_TRUE(held) << held.error().text;

  auto stop = TestStop();
  base::Result<Lease> got = base::unexpected(base::MakeError("not run"));
  std::thread waiter([&] { got = pool->Acquire(stop); });
  ASSERT_TRUE(eventually([&] { return pool->Stat().waiting == 1; }));
  stop.Cancel();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::Errc::kCancelled)) << got.error().text;

  auto late = pool->Acquire(TestStop().WithTimeout(20ms));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::IsDeadline(late.error())) << late.error().text;

  // A waiter gets the connection once it is given back.
  std::thread next([&] { got = pool->Acquire(TestStop()); });
  ASSERT_TRUE(eventually([&] { return pool->Stat().waiting == 1; }));
  held->Release();
  next.join();
  EXPECT_TRUE(got);
}

TEST_F(PoolTest, CloseWaitsForBorrowedConnections) {
  auto pool = newPool();
  auto lease = pool->Acquire(TestStop());
  ASSERT_TRUE(lease) << lease.error().text;
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pool->Close();
    closed = true;
  });
  // Once acquisitions are refused, Close is under way; it cannot return while the lease is out.
  ASSERT_TRUE(eventually([&] {
    auto l = pool->Acquire(TestStop());
    return !l && l.error().text == "closed pool";
  }));
  EXPECT_FALSE(closed);
  lease->Release();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(pool->Stat().total, 0);
}

TEST_F(PoolTest, TerminatedConnectionIsDiscarded) {
  auto pool = newPool("pool_max_conns=1");
  {
    auto lease = pool->Acquire(TestStop());
    ASSERT_TRUE(lease) << lease.error().text;
    const int pid = PQbackendPID((*lease)->raw());
    sql_->Exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    auto r = (*lease)->Exec(TestStop(), "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::Errc::kUnavailable)) << r.error().text;
  }
  EXPECT_EQ(pool->Stat().total, 0);  // no slot leaked: the only slot serves again
  EXPECT_TRUE(pool->Exec(TestStop(), "SELECT 1"));
}

TEST_F(PoolTest, IdleCheckReplacesConnectionBrokenWhileIdle) {
  auto pool = newPool("pool_max_conns=1");
  int pid = 0;
  {
    auto lease = pool->Acquire(TestStop());
    ASSERT_TRUE(lease) << lease.error().text;
    pid = PQbackendPID((*lease)->raw());
  }
  const auto released = std::chrono::steady_clock::now();
  sql_->Exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  ASSERT_TRUE(eventually([&] {
    return sql_->One("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid)) == "0";
  }));
  // The check applies to connections idle for more than a second.
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - released > 1100ms; }));
  auto r = pool->Exec(TestStop(), "SELECT 1");
  EXPECT_TRUE(r) << r.error().text;
  EXPECT_EQ(pool->Stat().total, 1);
}

TEST_F(PoolTest, MinimumConnectionsOpenInBackground) {
  auto pool = newPool("pool_min_conns=2&pool_max_conns=3");
  EXPECT_TRUE(eventually([&] {
    auto s = pool->Stat();
    return s.total == 2 && s.idle == 2;
  }));
}

TEST_F(PoolTest, ExpiredConnectionIsNotReused) {
  auto pool = newPool("pool_max_conn_lifetime=1ns");
  ASSERT_TRUE(pool->Exec(TestStop(), "SELECT 1"));
  EXPECT_EQ(pool->Stat().total, 0);
}

TEST_F(PoolTest, ConcurrentUsersShareSmallPool) {
  auto pool = newPool("pool_max_conns=2");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!pool->Exec(TestStop(), "SELECT 1")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto s = pool->Stat();
  EXPECT_LE(s.total, 2);
  EXPECT_EQ(s.borrowed, 0);
}

TEST_F(PoolTest, ExecReturnsFirstServerError) {
  auto pool = newPool();
  auto r = pool->Exec(TestStop(), "CREATE TABLE t(x int); SELECT 1/0; SELECT 2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ERROR: division by zero (SQLSTATE 22012)");
  // One implicit transaction: the table did not survive the error.
  EXPECT_EQ(sql_->One("SELECT count(*) FROM pg_class WHERE relname = 't'"), "0");
  EXPECT_TRUE(pool->Exec(TestStop(), "SELECT 1"));
  EXPECT_EQ(pool->Stat().total, 1);
}

TEST_F(PoolTest, BatchIsOneTransactionWithResultsInOrder) {
  sql_->Exec("CREATE TABLE t(x int PRIMARY KEY)");
  auto pool = newPool("pool_max_conns=1");
  Batch b;
  b.Queue("INSERT INTO t VALUES ($1)", {"1"});
  b.Queue("INSERT INTO t VALUES ($1)", {"1"});  // duplicate key
  b.Queue("INSERT INTO t VALUES ($1)", {"2"});
  {
    auto br = pool->SendBatch(TestStop(), b);
    ASSERT_TRUE(br) << br.error().text;
    EXPECT_TRUE(br->Next());
    auto second = br->Next();
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().text.find("SQLSTATE 23505"), std::string::npos) << second.error().text;
    EXPECT_FALSE(br->Next());
  }
  EXPECT_EQ(sql_->One("SELECT count(*) FROM t"), "0");
  // Closing early drains the rest; the connection serves the next batch with its prepared text.
  Batch ok;
  ok.Queue("INSERT INTO t VALUES ($1)", {"3"});
  ok.Queue("INSERT INTO t VALUES (coalesce($1::int, 4))", {std::nullopt});
  {
    auto br = pool->SendBatch(TestStop(), ok);
    ASSERT_TRUE(br) << br.error().text;
    EXPECT_TRUE(br->Close());
  }
  EXPECT_EQ(sql_->One("SELECT string_agg(x::text, ',' ORDER BY x) FROM t"), "3,4");
  EXPECT_EQ(pool->Stat().total, 1);
}

TEST_F(PoolTest, CursorClosedEarlyDiscardsConnection) {
  auto pool = newPool();
  {
    auto rows = pool->Query(TestStop(), "SELECT i FROM generate_series(1, 100000) i");
    ASSERT_TRUE(rows) << rows.error().text;
    auto more = rows->Next();
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(rows->Bytes(0), "1");
  }
  EXPECT_EQ(pool->Stat().total, 0);
  auto rows = pool->Query(TestStop(), "SELECT i FROM generate_series(1, 3) i");
  ASSERT_TRUE(rows);
  int n = 0;
  for (;;) {
    auto more = rows->Next();
    ASSERT_TRUE(more);
    if (!*more) break;
    ++n;
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(pool->Stat().total, 1);
  EXPECT_EQ(pool->Stat().idle, 1);
}

// Reads every row of `sql`; the values of the first column joined by ",", or the error text.
std::string readAll(base::Result<Rows> rows) {
  if (!rows) return "error: " + rows.error().text;
  std::string out;
  for (;;) {
    auto more = rows->Next();
    if (!more) return out + "|error: " + more.error().text;
    if (!*more) return out;
    if (!out.empty()) out += ",";
    out += rows->Bytes(0);
  }
}

TEST_F(PoolTest, ChunkedCursorReadsEveryRowAcrossChunkEdges) {
  auto pool = newPool("pool_max_conns=1");
  struct Case {
    int rows;
    std::string want;
  };
  const Case cases[] = {
      {0, ""}, {1, "1"}, {2, "1,2"}, {3, "1,2,3"}, {4, "1,2,3,4"}, {7, "1,2,3,4,5,6,7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    const std::string sql = "SELECT i FROM generate_series(1, " + std::to_string(c.rows) + ") i";
    EXPECT_EQ(readAll(pool->QueryChunked(TestStop(), sql, 3)), c.want);
    EXPECT_EQ(readAll(pool->Query(TestStop(), sql)), c.want);
    // The one connection is back, idle and reusable each time.
    EXPECT_EQ(pool->Stat().total, 1);
    EXPECT_EQ(pool->Stat().idle, 1);
  }
}

TEST_F(PoolTest, CursorErrorsEndTheCursor) {
  auto pool = newPool("pool_max_conns=1");
  const std::string failing = "SELECT 10 / (5 - i) FROM generate_series(1, 9) i";
  EXPECT_EQ(readAll(pool->QueryChunked(TestStop(), failing, 2)),
            "2,3,5,10|error: ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(readAll(pool->QueryChunked(TestStop(), "SELECT nope FROM nowhere", 2)),
            "error: ERROR: relation \"nowhere\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(readAll(pool->Query(TestStop(), "SELECT nope FROM nowhere")),
            "|error: ERROR: relation \"nowhere\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(readAll(pool->Query(TestStop(), "SELECT 1")), "1");
  EXPECT_EQ(pool->Stat().borrowed, 0);
}

TEST_F(PoolTest, NotificationsReadDuringCommandsComeFirst) {
  auto pool = newPool();
  auto lease = pool->Acquire(TestStop());
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*lease)->Exec(TestStop(), "LISTEN chan"));
  // Delivered to ourselves at commit, so libpq takes them in while reading this command's results.
  ASSERT_TRUE((*lease)->Exec(TestStop(), "NOTIFY chan, 'one'; NOTIFY chan, 'two'"));
  for (const char* want : {"one", "two"}) {
    auto n = (*lease)->WaitNotification(TestStop());
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(n->Channel, "chan");
    EXPECT_EQ(n->Payload, want);
  }
}

TEST_F(PoolTest, EveryStepEndsAtStop) {
  auto pool = newPool();
  auto stop = TestStop();
  auto lease = pool->Acquire(stop);
  ASSERT_TRUE(lease);
  // Cancel once the server runs the statement, so the stop lands mid-command.
  std::thread canceller([&] {
    eventually([&] {
      return sql_->One("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND state = 'active'") == "1";
    });
    stop.Cancel();
  });
  auto r = (*lease)->Exec(stop, "SELECT pg_sleep(30)");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsCancelled(r.error())) << r.error().text;
  EXPECT_FALSE((*lease)->Reusable());
  lease->Release();
  EXPECT_EQ(pool->Stat().total, 0);
}

// A stop during a command asks the server to cancel it, so the server does not go on waiting for
// a lock (holding its place in the queue, and its own locks) after we have gone.
TEST_F(PoolTest, StopCancelsTheCommandOnTheServer) {
  sql_->Exec("CREATE TABLE locked (id int)");
  auto pool = newPool("application_name=hg_cancelled");
  // Another session holds the table until the end of the test.
  auto holder = pool->Acquire(TestStop());
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->Exec(TestStop(), "BEGIN; LOCK TABLE locked IN ACCESS EXCLUSIVE MODE"));
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT count(*) FROM locked' AND wait_event_type = 'Lock'";
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    auto stop = deadline ? TestStop().WithTimeout(500ms) : TestStop();
    std::thread canceller([&] {
      if (deadline) return;
      eventually([&] { return sql_->One(waiting) == "1"; });
      stop.Cancel();
    });
    auto r = pool->Exec(stop, "SELECT count(*) FROM locked");
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::IsCancelled(r.error())) << r.error().text;
    // The lock is still held, so only the cancel request can have ended the server's wait.
    EXPECT_TRUE(eventually([&] { return sql_->One(waiting) == "0"; }));
  }
  ASSERT_TRUE((*holder)->Exec(TestStop(), "ROLLBACK"));
}

// The change feed's subscription holds its connection for as long as it listens; with one
// connection allowed, every other operation must still get one.
TEST_F(PoolTest, SubscriptionTakesNoSlotOfTheCap) {
  auto pool = newPool("pool_max_conns=1");
  auto sub = pool->Listen(TestStop(), "LISTEN chan");
  ASSERT_TRUE(sub) << sub.error().text;
  EXPECT_EQ(pool->Stat().dedicated, 1);
  EXPECT_EQ(pool->Stat().total, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->Exec(TestStop(), "SELECT 1"));
  sql_->Exec("NOTIFY chan, 'x'");
  auto n = (*sub)->Wait(TestStop());
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(n->Payload, "x");
  sub->reset();
  EXPECT_EQ(pool->Stat().dedicated, 0);
  pool->Close();
  EXPECT_EQ(pool->Stat().total, 0);
}

// What libpq would print on standard error, the JSON log's stream, reaches the notice sink
// instead: a server's WARNING (not its lesser notices), and a password file it ignores, once for
// as long as the file stays so. The connections work all the same.
TEST_F(PoolTest, NoticesGoToTheSinkNotStandardError) {
  const std::string passfile = "/tmp/hg_test_pgpass_" + db_;
  {
    std::ofstream f(passfile);
    f << "*:*:*:*:unused\n";
  }
  ASSERT_EQ(chmod(passfile.c_str(), 0644), 0);
  std::mutex mu;
  std::vector<Notice> got;
  const int saved = dup(2);
  base::testing::Capture err;
  dup2(err.fd(), 2);
  struct Restore {
    int saved;
    const std::string& file;
    ~Restore() {
      dup2(saved, 2);
      close(saved);
      std::remove(file.c_str());
    }
  } restore{saved, passfile};
  auto pool = Pool::New(TestStop(), pgtest::AddParam(uri_, "passfile=" + passfile + "&pool_max_conns=2"),
                        [&](const Notice& n) {
                          std::lock_guard lock(mu);
                          got.push_back(n);
                        });
  ASSERT_TRUE(pool) << pool.error().text;
  ASSERT_TRUE((*pool)->Exec(TestStop(), "DO $$ BEGIN RAISE WARNING 'careful %', 1; RAISE NOTICE 'skipped'; END $$"));
  auto first = (*pool)->Acquire(TestStop());
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE((*pool)->Exec(TestStop(), "SELECT 1"));  // a second connection, beside the held one
  const std::vector<Notice> want = {
      {"WARNING", "has group or world access; permissions should be u=rw (0600) or less", passfile},
      {"WARNING", "careful 1", ""},
  };
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].severity, want[i].severity);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].passfile, want[i].passfile);
  }
  EXPECT_EQ(err.Text(), "");
}

}  // namespace
}  // namespace hopgate::pg
