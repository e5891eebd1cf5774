/*
 * Checks that buildRequestBody writes requestId, timestamp and the fields in order on one line,
 * and that a field named like requestId or timestamp replaces that member where it stands.
 */
#include "main/support/support_client.hpp"

#include <gtest/gtest.h>

namespace kiv_daemon {
namespace {

TEST(RequestBody, MembersInOrderOnOneLine) {
  EXPECT_EQ(buildRequestBody(0, 1700000000123, {{"username", "tech"}, {"password", "pw"}}),
            R"({"requestId": 0, "timestamp": 1700000000123, "username": "tech", "password": "pw"})");
  EXPECT_EQ(buildRequestBody(7, -5, {}), R"({"requestId": 7, "timestamp": -5})");
}

TEST(RequestBody, FieldNamedLikeAComputedMemberReplacesItInPlace) {
  EXPECT_EQ(buildRequestBody(3, 99, {{"user", "a"}, {"timestamp", "t"}}),
            R"({"requestId": 3, "timestamp": "t", "user": "a"})");
  EXPECT_EQ(buildRequestBody(3, 99, {{"requestId", "r"}, {"user", "a"}}),
            R"({"requestId": "r", "timestamp": 99, "user": "a"})");
}

}  // namespace
}  // namespace kiv_daemon
