/*
 * Looks up a request path in the stored web files and copies the match into the response,
 * returning false so the caller can answer otherwise.
 */
#include "core/remote/Core.WebFiles.h"

#include <mutex>

#include "core/store/Core.WebFileList.h"

namespace qs {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Path equals "/" followed by Name, ignoring case.
bool NamesFile(std::string_view Path, std::string_view Name) {
  // The length test comes first: it ensures Path has a first character and that Path[i + 1] stays
  // in range.
  if (Path.size() != Name.size() + 1 || Path.front() != '/') return false;
  for (size_t i = 0; i < Name.size(); ++i)
    if (LowerAscii(Path[i + 1]) != LowerAscii(Name[i])) return false;
  return true;
}

}  // namespace

bool ServeWebFile(TCoreWebFileList& Files, std::string_view Path, TCoreHttpResponse& Response) {
  if (Path.empty()) return false;
  // Held until the bytes are copied, so the file cannot change midway.
  std::lock_guard lock(Files);
  for (const TCoreWebFileItem& file : Files) {
    if (!NamesFile(Path, file.Name)) continue;
    Response.ContentType = TCoreHttpServer::GetMIMEType(file.Name);
    Response.Content.assign(file.Bytes.begin(), file.Bytes.end());
    return true;
  }
  return false;
}

}  // namespace qs
