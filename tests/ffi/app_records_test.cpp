// The application list and window topology texts of the desktop application.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/app_records.h"

namespace tervin::ffi {
namespace {

TEST(AppRecords, AcceptedAppLists) {
  struct Case {
    const char* text;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"[]", 0},
      {" [ ]\r\n\n", 0},
      {"[{}]", 1},
      {R"([{"pid":4294967295,"zoom_steps":-2147483648,"windows":[{"title":"x"},[5,"t",true]]}])", 1},
      {R"([{"extra":{"nested":[1,{"a":null}]},"name":"n"}])", 1},
      {R"([["b","n",1,2,"",false,3]])", 1},
      {R"([{"name":"记事本"},{"bundle_id":"b"}])", 2},
  };
  for (const auto& c : cases) {
    auto r = parse_app_list_json(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->size(), c.count) << c.text;
  }
  auto r = parse_app_list_json(R"([{"pid":7,"windows":[{"title":"x"},[5,"t",true]]}])");
  ASSERT_TRUE(r);
  const auto info = app_summary_to_app_info((*r)[0]);
  EXPECT_EQ(info.pid(), 7u);
  ASSERT_EQ(info.windows_size(), 2);
  EXPECT_EQ(info.windows(0).window_id(), 0u);
  EXPECT_EQ(info.windows(0).title(), "x");
  EXPECT_EQ(info.windows(1).window_id(), 5u);
  EXPECT_TRUE(info.windows(1).is_minimized());
  const auto empty = app_summary_to_app_info(AppSummaryJson{});
  EXPECT_EQ(empty.bundle_id(), "");
  EXPECT_EQ(empty.windows_size(), 0);
}

TEST(AppRecords, RejectedTexts) {
  const std::vector<const char*> apps = {
      R"({"apps":[]})",           R"([{"pid":-1}])",         R"([{"pid":1.0}])",
      R"([{"pid":"12"}])",        R"([{"pid":4294967296}])", R"([{"name":1}])",
      R"([{"name":null}])",       R"([{"name":"a","name":"b"}])",
      R"([1])",                   R"([] x)",                 R"([{}]])",
      R"([["b","n",1,2,"",false,3,[],"",false,0,false,"extra"]])",
      R"([{"windows":[{"window_id":1.5}]}])",
      R"([{"zoom_steps":2147483648}])",
      "",
  };
  for (const char* t : apps) EXPECT_FALSE(parse_app_list_json(t).has_value()) << t;
  const std::vector<const char*> windows = {
      R"([{}])", R"([[]])", R"([{"bundle_id":"b"}])", R"([{"window_id":1,"title":"a","title":"a"}])",
      R"([{"window_id":1,"rel_x":"3"}])", R"([{"window_id":-1}])",
      R"([[1,"b",0,0,0,0,0,0,"t","i",9]])",
  };
  for (const char* t : windows) EXPECT_FALSE(parse_window_list_json(t).has_value()) << t;
}

TEST(AppRecords, WindowsNumberedInOrderWithFixedScale) {
  auto r = parse_window_list_json(R"([{"window_id":7,"rel_x":3,"width":1.5},[9,"com.b",7]]  )");
  ASSERT_TRUE(r.has_value());
  const auto infos = window_summaries_to_infos(*r);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].window_id(), 7u);
  EXPECT_EQ(infos[0].z_order(), 0u);
  EXPECT_EQ(infos[0].kind(), 0);
  EXPECT_FLOAT_EQ(infos[0].rel_x(), 3.0f);
  EXPECT_FLOAT_EQ(infos[0].width(), 1.5f);
  EXPECT_FLOAT_EQ(infos[0].scale_factor(), 2.0f);
  EXPECT_EQ(infos[1].window_id(), 9u);
  EXPECT_EQ(infos[1].bundle_id(), "com.b");
  EXPECT_EQ(infos[1].parent_window_id(), 7u);
  EXPECT_EQ(infos[1].z_order(), 1u);
  EXPECT_FLOAT_EQ(infos[1].scale_factor(), 2.0f);
}

}  // namespace
}  // namespace tervin::ffi
