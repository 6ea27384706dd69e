#pragma once
// The page machinery of the web-info server.
//
// TWebJSON is the page's data: strings, arrays and objects whose keys keep the order they were
// set in. TWebTemplate holds a page's template lines and its document and writes the answer: the
// document itself as JSON when the query's "output" is "json" (in any letter case), otherwise the
// lines rendered as a Mustache template with the document as data. Rendering relies on standard
// Mustache only: {{name}} inserts a value HTML-escaped, {{#name}} ... {{/name}} repeats for each
// element of an array (once for an object, never for a missing or empty value), and names are
// looked up in the current element first, then outward.
//
// TCorePageServer answers a GET, after the login of the HTTP base: a path that names one of the
// web files ("/" and the file's name, any letter case, the first match in list order) gets the
// file with the content type its name implies; a path the derived server takes as a template
// page gets its template filled and written; any other path gets 404 with the system's text for
// "file not found".
//
// Thread safety: a template belongs to one request. The server's handlers run concurrently on
// the connection threads and reach the web file list under its lock only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Common.Remoting.h"
#include "core/remote/Core.Http.Server.h"

namespace qs {

class TCoreWebFileList;

class TWebJSON {
 public:
  enum class TKind : uint8_t { jkString, jkArray, jkObject };

  // A string value.
  TWebJSON(std::string Text = {});
  TWebJSON(const char* Text) : TWebJSON(std::string(Text)) {}
  static TWebJSON Array();
  static TWebJSON Object();

  TKind Kind() const noexcept { return FKind; }
  const std::string& Text() const noexcept { return FText; }

  // Object: stores Value under Key (replacing an earlier value of that key, which keeps its
  // place) and returns the stored value. REQUIRES: an object.
  TWebJSON& Set(const std::string& Key, TWebJSON Value);
  // Object: the value of Key, or null.
  const TWebJSON* Find(std::string_view Key) const;
  // Array: appends Value and returns the stored value. REQUIRES: an array.
  TWebJSON& Append(TWebJSON Value);

  // Elements of an array, or members of an object (in key order of setting).
  size_t Count() const noexcept { return FValues.size(); }
  const TWebJSON& operator[](size_t Index) const { return FValues.at(Index); }
  const std::vector<std::string>& Keys() const noexcept { return FKeys; }

  // Compact JSON text. Strings are written as UTF-8; quotes, backslashes and control characters
  // are escaped, and bytes that are not valid UTF-8 become U+FFFD, so the text always parses.
  std::string ToJSON() const;

 private:
  explicit TWebJSON(TKind Kind) : FKind(Kind) {}

  TKind FKind = TKind::jkString;
  std::string FText;               // a string's value
  std::vector<std::string> FKeys;  // an object's keys, parallel to FValues
  std::vector<TWebJSON> FValues;   // an array's elements or an object's values
};

class TWebTemplate {
 public:
  static constexpr const char* kHtmlContentType = "text/html; charset=utf-8";
  static constexpr const char* kJsonContentType = "application/json; charset=utf-8";

  // Request and Response outlive the template.
  TWebTemplate(const TCoreHttpRequest& Request, TCoreHttpResponse& Response);

  TStringList Lines;                      // the template, one line each
  TWebJSON Document = TWebJSON::Object();  // the data

  void AddLines(const TStringList& More) { Lines.insert(Lines.end(), More.begin(), More.end()); }
  // True when the request asks for the document itself (output=json, any letter case).
  bool WantsJSON() const;

  // Writes the answer into the response. A template that does not parse (an unclosed section,
  // say) raises std::runtime_error with the parser's message.
  void WriteResponse();

  const TCoreHttpRequest& Request;
  TCoreHttpResponse& Response;
};

// Renders Template (Mustache) with Data; std::runtime_error with the parser's message when the
// template does not parse.
std::string RenderMustache(const std::string& Template, const TWebJSON& Data);

class TCorePageServer : public TCoreHttpServer {
 public:
  // WebFiles outlives the server.
  explicit TCorePageServer(TCoreWebFileList& WebFiles);

 protected:
  // Web files, then template pages, then 404.
  void HandleGet(TCoreHttpRequest& Request, TCoreHttpResponse& Response) override;
  // True when the request's path is a template page.
  virtual bool CanServePath(const TCoreHttpRequest& Request) const = 0;
  // Fills the template's lines and document for the request.
  virtual void FillTemplate(const TCoreHttpRequest& Request, TCoreHttpResponse& Response,
                            TWebTemplate& Template) = 0;

 private:
  TCoreWebFileList& FWebFiles;
};

}  // namespace qs
