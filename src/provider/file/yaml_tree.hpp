#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

/// A YAML reader for the routes file: the first document of a text as a tree
/// of nodes in which an alias stays a reference to its anchored node. Nothing
/// is copied for an alias, so the tree is linear in the size of the text; a
/// reader that follows aliases must bound its own work (see `YamlNode::Alias`).
namespace kestle::provider::file {

/// The full tags of the core schema, as the parser reports `!!str` and friends.
inline constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
inline constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
inline constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
inline constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

/// One node of a parsed document.
struct YamlNode {
  enum class Kind : std::uint8_t {
    Null,      ///< an empty node or a plain null (~, null, Null, NULL)
    Scalar,    ///< any other scalar; `tag` tells plain ("?") from quoted or block ("!")
    Sequence,  ///< `children` are the items
    Mapping,   ///< `children` are keys and values, alternating, in document order
    Alias,     ///< `alias_of` is the index of the anchored node it names
  };
  Kind kind = Kind::Null;
  std::string tag;    ///< "?" for a plain scalar, "!" for a quoted or block one, else the explicit tag
  std::string value;  ///< the text of a scalar
  std::vector<std::uint32_t> children;
  std::uint32_t alias_of = 0;
  int line = 0;  ///< 1-based position of the node in the text
  int column = 0;
};

/// A parsed document: `nodes[*root]` is its top node.
struct YamlDocument {
  std::vector<YamlNode> nodes;
  std::optional<std::uint32_t> root;  ///< none when the text holds no document at all
};

/// Parses the first document of `text`; later documents are not read. The
/// error is the parser's text. An alias to a node that is still open (one of
/// its own ancestors) is refused, so the tree never has cycles.
Result<YamlDocument> ParseYaml(std::string_view text);

/// A scalar's value by the YAML 1.2 core schema: null, boolean, integer,
/// floating-point number or string. An integer too large for 64 bits becomes
/// a floating-point number.
using ScalarValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

/// Resolves a Null or Scalar node. Plain scalars take the core schema's type
/// (3000 an integer, 3000.9 a float, true a boolean, ~ null); quoted and block
/// scalars are strings; the explicit tags !!str, !!int, !!float, !!bool and
/// !!null force their type, and a value that does not fit its tag is an error.
/// Any other tag gives a string.
Result<ScalarValue> ResolveScalar(const YamlNode& node);

}  // namespace kestle::provider::file
