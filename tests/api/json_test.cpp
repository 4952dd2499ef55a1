/*
 * Checks EncodeJSON's output byte for byte against literal strings. A table of values covers
 * escaping, UTF-8 handling, object key order and number formatting, and a second test fills an
 * object from a std::map.
 */
#include "api/json.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestle::api {
namespace {

TEST(EncodeJSON, WritesTheApiRulesByteForByte) {
  struct Case {
    std::string name;
    Json value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"html characters", "<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"quotes and controls", std::string("a\"b\\c\n\r\t\b\f\x01\x1f\x7f", 13),
       R"("a\"b\\c\n\r\t\b\f\u0001\u001f)"
       "\x7f\""},
      {"utf-8 kept, line separators escaped", "\xe2\x80\x94 \xe2\x80\xa8\xe2\x80\xa9 \xf0\x9f\x90\x9f",
       "\"\xe2\x80\x94 \\u2028\\u2029 \xf0\x9f\x90\x9f\""},
      {"invalid utf-8 replaced", std::string("a\xff\xc0\x80\xed\xa0\x80z"),
       R"("a\ufffd\ufffd\ufffd\ufffd\ufffd\ufffdz")"},
      {"record keeps insertion order", Json{{"z", 1}, {"a", true}, {"m", nullptr}}, R"({"z":1,"a":true,"m":null})"},
      {"empty list and object", Json{{"l", Json::array()}, {"o", Json::object()}}, R"({"l":[],"o":{}})"},
      {"integers", Json::array({0, -7, std::int64_t{1} << 62, std::uint64_t{18446744073709551615u}}),
       "[0,-7,4611686018427387904,18446744073709551615]"},
      {"doubles", Json::array({15.0, 0.5, 12.345, 1.0 / 3, 1e20, 1e21, 1.5e-7, 0.000001, -0.0, 123456789.125}),
       "[15,0.5,12.345,0.3333333333333333,100000000000000000000,1e+21,1.5e-7,0.000001,-0,123456789.125]"},
      {"not a number", Json::array({std::nan(""), std::numeric_limits<double>::infinity()}), "[0,0]"},
      {"keys are escaped too", Json{{"a<b", "x"}}, R"({"a\u003cb":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(c.value), c.want) << c.name;
}

TEST(EncodeJSON, MapsBuiltFromOrderedContainersComeOutInByteOrder) {
  // std::map iterates in byte order, so "B.test" (0x42) precedes "a.test" (0x61) and the key led
  // by 0xc3 comes last. Since Json objects keep insertion order, that order reaches the output.
  const std::map<std::string, int> counts = {{"b.test", 2}, {"B.test", 1}, {"a.test", 3}, {"\xc3\xa9.test", 4}};
  Json doc = Json::object();
  for (const auto& [k, v] : counts) doc[k] = v;
  EXPECT_EQ(EncodeJSON(doc), "{\"B.test\":1,\"a.test\":3,\"b.test\":2,\"\xc3\xa9.test\":4}");
}

}  // namespace
}  // namespace kestle::api
