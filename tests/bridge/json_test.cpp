// The bridge's JSON reader on objects as a page can send them: repeated member names, and as many
// members as a request at the size limit holds.
#include <gtest/gtest.h>

#include <string>

#include "bridge/frames.h"
#include "bridge/json.h"

namespace {

using quill::bridge::json::Parse;
using quill::bridge::json::Value;
using quill::bridge::json::Write;

TEST(BridgeJson, RepeatedMemberNames) {
    struct Row {
        const char* text;
        const char* written;  // the object as read, written back
    };
    const Row rows[] = {
        // The last value counts, in the place of the first.
        {R"({"op":"get","name":"a","op":"invoke"})", R"({"op":"invoke","name":"a"})"},
        {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
        // Names are compared as they are decoded, escapes and all.
        {R"({"a":1,"\u0061":2})", R"({"a":2})"},
        {R"({"A":1,"a":2})", R"({"A":1,"a":2})"},
        {R"({"a\u0000":1,"a":2})", "{\"a\\u0000\":1,\"a\":2}"},
        {R"({"":1,"":{"x":[1,{"x":2,"x":3}]}})", R"({"":{"x":[1,{"x":3}]}})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Value v;
        std::string error;
        ASSERT_TRUE(Parse(row.text, &v, &error)) << error;
        EXPECT_EQ(Write(v), row.written);
    }
    Value v;
    std::string error;
    ASSERT_TRUE(Parse(R"({"id":1,"op":"get","id":"x"})", &v, &error));
    ASSERT_NE(v.Find("id"), nullptr);
    EXPECT_EQ(v.Find("id")->str(), "x");
}

// A request as large as the bridge takes, all of it one object's members, some names repeated:
// read whole, in order, every name once with its last value.
TEST(BridgeJson, ObjectWithAsManyMembersAsARequestHolds) {
    std::string text = "{";
    size_t count = 0;
    while (text.size() < quill::bridge::kMaxRequest - 64) {
        const size_t n = count++;
        // Every 16th member repeats the name of the one 8 before it.
        const size_t name = n % 16 == 15 ? n - 8 : n;
        text += "\"m" + std::to_string(name) + "\":" + std::to_string(n) + ",";
    }
    text.back() = '}';
    ASSERT_LE(text.size(), quill::bridge::kMaxRequest);

    Value v;
    std::string error;
    ASSERT_TRUE(Parse(text, &v, &error)) << error;
    ASSERT_TRUE(v.isObject());
    const size_t repeats = count / 16;
    ASSERT_EQ(v.members().size(), count - repeats);
    size_t at = 0;
    for (size_t n = 0; n < count; ++n) {
        if (n % 16 == 15)
            continue;
        const auto& member = v.members()[at++];
        ASSERT_EQ(member.first, "m" + std::to_string(n));
        const size_t last = n % 16 == 7 && n + 8 < count ? n + 8 : n;
        ASSERT_EQ(member.second.number(), static_cast<double>(last)) << member.first;
    }
}

}  // namespace
