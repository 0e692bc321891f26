#pragma once
// Test support: a fresh database per test on the server named by HOPGATE_TEST_PG_URI, and a
// small SQL helper. Tests skip when the variable is unset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/stop.h"
#include "pg/pool.h"

namespace hopgate::pgtest {

using Row = std::vector<std::optional<std::string>>;

// The URI `base` with its database name replaced by `db` (URI form), or with "dbname=db" added
// (keyword form).
inline std::string WithDatabase(const std::string& base, const std::string& db) {
  if (!base.starts_with("postgres")) return base + " dbname=" + db;
  const size_t auth = base.find("://") + 3;
  size_t path = base.find('/', auth);
  const size_t query = base.find('?', auth);
  if (path == std::string::npos || (query != std::string::npos && path > query)) path = query;
  std::string out = base.substr(0, path == std::string::npos ? base.size() : path);
  out += "/" + db;
  if (query != std::string::npos) out += base.substr(query);
  return out;
}

inline std::string AddParam(const std::string& uri, const std::string& kv) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + kv;
}

// A stop with a generous deadline, so a hang fails the test instead of blocking it forever.
inline base::Stop TestStop() { return base::Stop::NewRoot().WithTimeout(std::chrono::seconds(60)); }

// Runs SQL on a database through a pool of its own.
class SQL {
 public:
  explicit SQL(const std::string& uri) {
    auto p = pg::Pool::New(TestStop(), uri);
    if (p) pool_ = std::move(*p);
  }
  pg::Pool& pool() { return *pool_; }

  void Exec(const std::string& sql) {
    auto r = pool_->Exec(TestStop(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text;
  }
  base::Result<void> TryExec(const std::string& sql) { return pool_->Exec(TestStop(), sql); }

  std::vector<Row> Query(const std::string& sql) {
    std::vector<Row> out;
    auto rows = pool_->Query(TestStop(), sql);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().text);
    if (!rows) return out;
    for (;;) {
      auto more = rows->Next();
      EXPECT_TRUE(more) << sql << ": " << (more ? "" : more.error().text);
      if (!more || !*more) break;
      Row r;
      for (int c = 0; c < rows->Columns(); ++c) {
        if (rows->IsNull(c)) r.push_back(std::nullopt);
        else r.emplace_back(rows->Bytes(c));
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  // The first column of the first row, "<none>" without rows, "<null>" for NULL.
  std::string One(const std::string& sql) {
    auto rows = Query(sql);
    if (rows.empty() || rows[0].empty()) return "<none>";
    return rows[0][0].value_or("<null>");
  }

 private:
  std::unique_ptr<pg::Pool> pool_;
};

// A fixture that gives each test its own new database (dropped afterwards) so tests can run in
// parallel without seeing each other's rows.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = std::getenv("HOPGATE_TEST_PG_URI");
    if (env == nullptr || *env == '\0') GTEST_SKIP() << "HOPGATE_TEST_PG_URI is not set";
    server_uri_ = env;
    static std::atomic<int> seq{0};
    db_ = "hg_test_" + std::to_string(getpid()) + "_" + std::to_string(seq++);
    admin_ = std::make_unique<SQL>(server_uri_);
    admin_->Exec("CREATE DATABASE " + db_);
    uri_ = WithDatabase(server_uri_, db_);
    sql_ = std::make_unique<SQL>(uri_);
  }
  void TearDown() override {
    if (!admin_) return;
    sql_.reset();
    admin_->Exec("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
    admin_.reset();
  }

  std::string server_uri_;
  std::string db_;
  std::string uri_;  // the test database
  std::unique_ptr<SQL> admin_;
  std::unique_ptr<SQL> sql_;  // on the test database
};

}  // namespace hopgate::pgtest
