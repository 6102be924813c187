/*
 * Shared helpers for the column tests: two checks for failures, one for thrown internal faults and
 * one for returned I/O errors, and a parser for expected bytes written as hex text.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumbra/base/fault.h"
#include "lumbra/base/write.h"

// Internal faults are thrown: check their message.
#define EXPECT_FAULT(stmt, msg)                                                  \
  do {                                                                           \
    try {                                                                        \
      stmt;                                                                      \
      ADD_FAILURE() << "no fault";                                               \
    } catch (const lumbra::InternalFault& f) {                                   \
      EXPECT_NE(std::string(f.what()).find(msg), std::string::npos) << f.what(); \
    }                                                                            \
  } while (0)

// Evaluates the expression once and compares the whole message, while EXPECT_FAULT looks for a
// substring. The ASSERT returns from the caller on unexpected success, so this works only in
// functions returning void.
#define EXPECT_IO_ERR(expr, kind_, msg)                               \
  do {                                                                \
    auto r_ = (expr);                                                 \
    ASSERT_FALSE(r_.ok());                                            \
    EXPECT_EQ(r_.error().kind(), lumbra::IoErrorKind::kind_);         \
    EXPECT_EQ(r_.error().message(), msg);                             \
  } while (0)

// Spaces are stripped first, so digits may be grouped freely: "0F 00" gives 15 and 0. A single
// leftover digit is ignored.
inline std::vector<uint8_t> hex_bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (!isspace(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}
