#pragma once

#include <string>

#include <nlohmann/json.hpp>

/// The one place where the API's JSON output rules live.
namespace kestle::api {

/// A JSON document under construction. Objects keep their keys in insertion
/// order: records are built in field order, and maps are built from ordered
/// containers (`std::map`) so their keys come out in ascending byte order.
using Json = nlohmann::ordered_json;

/// Writes `value` as compact JSON, without a trailing line feed:
/// - keys in the order the document holds them;
/// - strings with `"`, `\` and control characters escaped (\n, \r, \t, \b,
///   \f, else \u00XX), "<", ">" and "&" as \u003c, \u003e and \u0026, U+2028
///   and U+2029 as escapes, and bytes that are not valid UTF-8 as \ufffd, so
///   the text is safe to embed in HTML and always valid UTF-8;
/// - integers in decimal; doubles in their shortest form that reads back to
///   the same value, in plain notation from 1e-6 up to (not including) 1e21
///   and in exponent notation outside (1e-7, 1e+21); NaN and infinities,
///   which JSON cannot carry, as 0.
std::string EncodeJSON(const Json& value);

}  // namespace kestle::api
