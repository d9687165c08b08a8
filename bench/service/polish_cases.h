#pragma once

// Texts built to make the rules polisher work hardest, each about 20,000 characters (the longest text the
// service takes): long clauses around a self-correction, chains of corrections, long digit runs, stutters that a
// collapse brings together, and clauses that are only fillers.

#include <string>
#include <utility>
#include <vector>

inline std::string repeatText(const std::string& unit, size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

inline std::vector<std::pair<std::string, std::string>> hardPolishCases() {
    return {
        {"long clauses around 不对", repeatText("好", 9990) + "，不对，" + repeatText("好", 9990) + "坏"},
        {"correction whose start nearly repeats everywhere",
         repeatText(repeatText("好", 80) + "坏", 123) + "，不对，" + repeatText("好", 9950)},
        {"long clause, correction repeating its start", repeatText("发给张三李四", 1660) + "，哦不对，" +
                                                             repeatText("发给张三李四", 1660) + "王五"},
        {"chain of corrections", repeatText("三点开会，不对，四点", 2000)},
        {"digit runs with a correction", repeatText("1", 9990) + "，不对，" + repeatText("2", 9990) + "点"},
        {"stutters brought together", repeatText("就是就就是", 4000)},
        {"clauses that are fillers", repeatText("嗯，", 10000)},
        {"many distinct repeats", [] {
             std::string s;
             const char* units[] = {"我我", "你你", "他他", "这这", "那那", "就就", "在在", "是是"};
             for (int i = 0; i < 2500; ++i)
                 s += units[i % 8];
             return s;
         }()},
    };
}
