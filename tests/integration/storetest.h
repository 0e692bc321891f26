#pragma once
// Test support: a Store on a database of the test's own, with the schema applied.
#include "pgtest.h"
#include "store/store.h"

namespace hopgate::store {

using pgtest::TestStop;

class StoreTest : public pgtest::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    auto s = New(TestStop(), uri_);
    ASSERT_TRUE(s) << s.error().text;
    store_ = std::move(*s);
    auto r = store_->ApplySchema(TestStop());
    ASSERT_TRUE(r) << r.error().text;
  }
  void TearDown() override {
    store_.reset();
    DatabaseTest::TearDown();
  }
  int64_t version() {
    auto v = store_->Version(TestStop());
    EXPECT_TRUE(v) << v.error().text;
    return v ? *v : -1;
  }
  rmap::Map load() {
    auto m = store_->LoadMap(TestStop());
    EXPECT_TRUE(m) << m.error().text;
    return m ? std::move(*m) : rmap::Map();
  }

  std::unique_ptr<Store> store_;
};

}  // namespace hopgate::store
