#pragma once
// Domain names as label lists, for DNS answers and for rules that name a domain.
#include <string>
#include <string_view>
#include <vector>

namespace qs {

// The labels of a domain name, stored last label first: a.b.c is held as c, b, a, so that a
// name and the pattern it falls under share a prefix of the list. Comparisons are exact
// (case-sensitive), label by label; names that must compare without regard to case are folded
// with FoldCase first (the rules' patterns and the names the DNS answer cache keeps).
class TDomainName {
 public:
  TDomainName() = default;
  explicit TDomainName(std::string_view text) { SetText(text); }

  // The labels joined with "." in the usual order (a.b.c); a label holding a dot, a quote or
  // a blank is written quoted with inner quotes doubled, so SetText reads the same labels back.
  std::string Text() const;
  // Splits the text at "." by the delimited-text rules (blanks and control characters also
  // separate, a double-quoted part is one label with "" standing for a quote), then stores the
  // labels last first. An empty text gives no labels.
  void SetText(std::string_view text);

  // True when Pattern has at least one label and its labels equal this name's labels from the
  // last label on: a.b.c and b.c are within b.c; b.c is not within a.b.c.
  bool IsWithin(const TDomainName& Pattern) const;

  // Folds every label to ASCII lower case (DNS names compare without regard to ASCII case).
  void FoldCase();

  void Clear() { Labels.clear(); }
  bool Empty() const { return Labels.empty(); }
  size_t Count() const { return Labels.size(); }

  // Labels[0] is the last (top-level) label.
  std::vector<std::string> Labels;

  friend bool operator==(const TDomainName&, const TDomainName&) = default;
};

}  // namespace qs
