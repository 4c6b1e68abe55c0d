/*
 * Walks the parsed pattern once, recording for each capture group the repeated items around it,
 * with their optional flags where it sits, and for each back-reference the repeated items around
 * it. Check then compares the two lists. It refuses a reference when a repetition around its group
 * is optional at that point or can match empty. It also refuses one that shares that repetition
 * with the group and comes before the group ends.
 */
#include "platform/regex/repeated_capture_check.h"

#include <algorithm>
#include <vector>

namespace tallwick::platform::regex::detail {
namespace {

using Kind = PatternNode::Kind;

// Whether the item can match the empty text.
bool CanMatchEmpty(const PatternNode& node) {
  // An alternative with no items matches empty, since all_of over nothing is true; assertions and
  // lookarounds count as empty because they consume nothing.
  switch (node.kind) {
    case Kind::kDisjunction:
      return std::any_of(node.children.begin(), node.children.end(), CanMatchEmpty);
    case Kind::kAlternative:
      return std::all_of(node.children.begin(), node.children.end(), CanMatchEmpty);
    case Kind::kCharacter:
    case Kind::kCharacterSet:
      return false;
    case Kind::kGroup:
      return CanMatchEmpty(node.children[0]);
    case Kind::kQuantified:
      return node.min == 0 || CanMatchEmpty(node.children[0]);
    default:
      return true;  // assertions, lookarounds, back-references
  }
}

class Walker {
 public:
  // One slot for each group number, plus index 0, which Visit never fills.
  explicit Walker(std::size_t group_count) : groups_(group_count + 1) {}

  void Visit(const PatternNode& node) {
    switch (node.kind) {
      case Kind::kDisjunction:
        if (node.children.size() > 1) {
          Optionally([&] { VisitChildren(node); });
        } else {
          VisitChildren(node);
        }
        return;
      case Kind::kAlternative:
        VisitChildren(node);
        return;
      case Kind::kGroup:
        VisitChildren(node);
        // Copies the enclosing repeats with their flags as they stand at this group, so
        // `(?:(a)|b)+` records the + as optional for group 1 and any reference to it is refused.
        if (node.group != 0) groups_[node.group] = GroupPlace{scopes_, node.end};
        return;
      case Kind::kLookaround:
        Optionally([&] { VisitChildren(node); });
        return;
      case Kind::kBackReference: {
        std::vector<const PatternNode*> repeats;
        for (const Scope& scope : scopes_)
          repeats.push_back(scope.repeat);
        references_.push_back(ReferencePlace{&node, std::move(repeats)});
        return;
      }
      case Kind::kQuantified: {
        const auto visit_item = [&] {
          // A count of at most one repeats nothing, so it adds no scope; `(a)?` still makes outer
          // scopes optional through min 0.
          if (node.max <= 1) {
            VisitChildren(node);
            return;
          }
          scopes_.push_back(Scope{&node, false});
          VisitChildren(node);
          scopes_.pop_back();
        };
        if (node.min == 0) {
          Optionally(visit_item);
        } else {
          visit_item();
        }
        return;
      }
      default:
        return;
    }
  }

  std::optional<PatternError> Check() const {
    for (const ReferencePlace& reference : references_) {
      const GroupPlace& group = groups_[reference.node->group];
      for (const Scope& scope : group.scopes) {
        const bool reference_inside = std::find(reference.repeats.begin(), reference.repeats.end(),
                                                scope.repeat) != reference.repeats.end();
        // For `(?:\1(a))+` the reference sits in the same + and its offset is before group 1's
        // end, so each repetition would see the previous one's capture.
        if (scope.optional || CanMatchEmpty(scope.repeat->children[0]) ||
            (reference_inside && reference.node->offset < group.end)) {
          return PatternError{"a back-reference to a group that a repetition clears",
                              reference.node->offset};
        }
      }
    }
    return std::nullopt;
  }

 private:
  // An enclosing repeated item; optional once the walk is inside something that a repetition
  // of it may skip.
  struct Scope {
    const PatternNode* repeat;
    bool optional;
  };
  struct GroupPlace {
    std::vector<Scope> scopes;
    std::size_t end = 0;
  };
  struct ReferencePlace {
    const PatternNode* node;
    std::vector<const PatternNode*> repeats;
  };

  void VisitChildren(const PatternNode& node) {
    for (const PatternNode& child : node.children)
      Visit(child);
  }

  template <class F>
  void Optionally(F&& visit) {
    // Scopes pushed during visit are popped before it returns, so the saved flags line up with the
    // same scopes_ entries when restored.
    std::vector<bool> saved;
    for (Scope& scope : scopes_) {
      saved.push_back(scope.optional);
      scope.optional = true;
    }
    visit();
    for (std::size_t i = 0; i < saved.size(); ++i)
      scopes_[i].optional = saved[i];
  }

  std::vector<Scope> scopes_;
  std::vector<GroupPlace> groups_;  // by group number
  std::vector<ReferencePlace> references_;
};

}  // namespace

std::optional<PatternError> FindReferenceToClearedCapture(const ParsedPattern& parsed) {
  Walker walker(parsed.groups.size());
  walker.Visit(parsed.root);
  return walker.Check();
}

}  // namespace tallwick::platform::regex::detail
