// COrderedList keeps append order across its blocks of ten and can be cleared and reused.
#include "util/ordered_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(OrderedList, KeepsAppendOrderAcrossBlocks) {
    COrderedList<std::string> list;
    EXPECT_TRUE(list.IsEmpty());
    // 25 elements fill two blocks of ten and half of a third, so reading by index and by ForEach
    // both cross two block boundaries and end in a partly filled block.
    for (int i = 0; i < 25; ++i)
        list.Append("item" + std::to_string(i));
    EXPECT_FALSE(list.IsEmpty());
    ASSERT_EQ(list.Count(), 25u);
    for (size_t i = 0; i < list.Count(); ++i)
        EXPECT_EQ(list.At(i), "item" + std::to_string(i));

    std::vector<std::string> seen;
    list.ForEach([&](const std::string& s) { seen.push_back(s); });
    ASSERT_EQ(seen.size(), 25u);
    EXPECT_EQ(seen.front(), "item0");
    EXPECT_EQ(seen.back(), "item24");
}

TEST(OrderedList, AppendReturnsTheStoredElement) {
    COrderedList<int> list;
    // Append has to return a reference to the element in the list. If it referred to a temporary,
    // the 7 written through it would not show up in At(0).
    int& first = list.Append(1);
    first = 7;
    for (int i = 0; i < 30; ++i)
        list.Append(i);
    EXPECT_EQ(list.At(0), 7) << "elements stay in place when blocks are added";
}

TEST(OrderedList, ClearEmptiesAndAllowsReuse) {
    COrderedList<std::string> list;
    // 12 elements reach into a second block, so Clear has to deal with more than the first one.
    for (int i = 0; i < 12; ++i)
        list.Append(std::to_string(i));
    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.Count(), 0u);
    int calls = 0;
    list.ForEach([&](const std::string&) { ++calls; });
    EXPECT_EQ(calls, 0);
    list.Append("again");
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.At(0), "again");
}

}  // namespace
