#pragma once

// What the model keeps beside a node's element to answer often-asked
// questions in constant time: how many modifications ran on the node (views
// that keep what they derived from a node compare it to see a change), and,
// for a group, whether its Entry and Group children stand in one run (the
// by-name lookups of the group's own elements then skip that run).

#include <cstddef>
#include <cstdint>
#include <vector>

#include <pugixml.hpp>

namespace kdbx {

class KdbxNode;

// How many modifications ran on the node so far (also failed ones).
std::uint64_t modificationCount(const KdbxNode& node);

// The child elements named `name` of the node's element, in document order,
// at most `limit` of them (0: all). On an element declared with a contiguous
// run of Entry and Group children only the elements before and after that
// run are looked at, so the lookup costs the same whatever the number of
// entries and sub-groups; any other element is searched through.
std::vector<pugi::xml_node> childElements(const KdbxNode& node, const char* name, std::size_t limit = 0);
// The only child element named `name`; null when there is none or several.
pugi::xml_node singleChildElement(const KdbxNode& node, const char* name);

// Declares that the node's Entry and Group children stand in one run (nothing
// else between the first and the last of them) and that the element gets no
// such child later.
void setObjectRunContiguous(const KdbxNode& node, bool contiguous);

}  // namespace kdbx
