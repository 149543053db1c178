#include "stack/page.h"

#include <gtest/gtest.h>

#include <string>

namespace stack {
namespace {

json finish(PageWriter& page) { return json::parse(std::move(page).Finish()); }

std::string positionOf(const json& page) {
  return DecodeCursor(page.value("next_cursor", "")).value_or("not a cursor");
}

// A page ends at its item limit, at its byte bound (an item alone over it still goes out, so
// the listing moves on), or after passing over too many rows; the cursor names the last row
// listed or passed over.
TEST(PageWriter, EndsAtItsLimitItsBytesOrItsScan) {
  {
    PageWriter page("items", 2);
    EXPECT_TRUE(page.Add(json("a"), "1"));
    EXPECT_TRUE(page.Add(json("b"), "2"));
    EXPECT_FALSE(page.Add(json("c"), "3"));
    json j = finish(page);
    EXPECT_EQ(j["items"], json::array({"a", "b"}));
    EXPECT_EQ(j["has_more"], true);
    EXPECT_EQ(positionOf(j), "2");
  }
  {
    PageWriter page("items", 2);  // exactly full: nothing follows
    EXPECT_TRUE(page.Add(json("a"), "1"));
    EXPECT_TRUE(page.Add(json("b"), "2"));
    json j = finish(page);
    EXPECT_EQ(j["has_more"], false);
    EXPECT_FALSE(j.contains("next_cursor"));
  }
  {
    const std::string mib(1024 * 1024, 'x');
    PageWriter page("items", kMaxPageItems);
    int added = 0;
    while (page.Add(json(mib), std::to_string(added))) ++added;
    EXPECT_EQ(added, 3);  // a fourth would pass 4 MiB
    json j = finish(page);
    EXPECT_EQ(positionOf(j), "2");
    PageWriter alone("items", kMaxPageItems);
    EXPECT_TRUE(alone.Add(json(std::string(kMaxListingBytes, 'y')), "0"));
  }
  {
    PageWriter page("items", 10);
    EXPECT_TRUE(page.Add(json("a"), "1"));
    size_t passed = 0;
    while (page.Skip(std::to_string(2 + passed))) ++passed;
    EXPECT_EQ(passed + 1, kMaxScannedRows);
    json j = finish(page);
    EXPECT_EQ(j["items"].size(), 1u);
    EXPECT_EQ(j["has_more"], true);
    EXPECT_EQ(positionOf(j), std::to_string(1 + kMaxScannedRows));
  }
}

// A page of several lists shares one limit and one byte bound: a list after the bound is
// written empty, and the cursor names the last row listed, in whichever list it was.
TEST(PageWriter, ListsShareOneLimitAndOneBound) {
  {
    PageWriter page("agents", 3);
    EXPECT_TRUE(page.Add(json("a"), "a.1"));
    page.NextList("claims");
    EXPECT_TRUE(page.Add(json("c1"), "c.1"));
    EXPECT_TRUE(page.Add(json("c2"), "c.2"));
    EXPECT_FALSE(page.Add(json("c3"), "c.3"));
    EXPECT_TRUE(page.Ended());
    page.NextList("locks");
    json j = json::parse(std::move(page).Finish(",\"extra\":1"));
    EXPECT_EQ(j["agents"], json::array({"a"}));
    EXPECT_EQ(j["claims"], json::array({"c1", "c2"}));
    EXPECT_EQ(j["locks"], json::array());
    EXPECT_EQ(j["extra"], 1);
    EXPECT_EQ(positionOf(j), "c.2");
  }
  {
    const std::string mib(1024 * 1024, 'x');
    PageWriter page("agents", kMaxPageItems);
    EXPECT_TRUE(page.Add(json(mib), "a.1"));
    EXPECT_TRUE(page.Add(json(mib), "a.2"));
    page.NextList("claims");
    EXPECT_TRUE(page.Add(json(mib), "c.1"));
    EXPECT_FALSE(page.Add(json(mib), "c.2"));
    std::string text = std::move(page).Finish();
    EXPECT_LE(text.size(), kMaxListingBytes);
    json j = json::parse(text);
    EXPECT_EQ(j["claims"].size(), 1u);
    EXPECT_EQ(positionOf(j), "c.1");
  }
}

}  // namespace
}  // namespace stack
