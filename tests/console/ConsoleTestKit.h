#pragma once
// A small command peer for the console tests: a real HTTP server on 127.0.0.1 that answers each
// command with a fixed payload, and records what the last request looked like on the wire.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/Common.Streaming.h"
#include "common/Common.Types.h"
#include "tests/support/Support.Wait.h"

namespace qs::consoletest {

// What a finished document holds under "root".
inline std::string RootContent(const std::string& Document) {
  const size_t open = Document.find("<root>");
  const size_t close = Document.rfind("</root>");
  if (open == std::string::npos || close == std::string::npos) return {};
  return Document.substr(open + 6, close - open - 6);
}

// A record as one element of that name, for a fixed answer.
inline std::string ItemXML(const std::string& Name, const TRemotable& Record) {
  std::string doc;
  {
    TXMLWriter w(doc);
    w.OpenElement(Name);
    Record.SaveToXML(w);
    w.Finish();
  }
  return RootContent(doc);
}

class TFixedCore {
 public:
  TFixedCore() {
    Server.Post("/", [this](const httplib::Request& Req, httplib::Response& Res) {
      if (const int ms = DelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      try {
        Answer(Req, Res);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "fixed core: " << e.what();
        Res.status = 500;
      }
    });
    Port = static_cast<uint16_t>(Server.bind_to_any_port("127.0.0.1"));
    Thread = std::thread([this] { Server.listen_after_bind(); });
    // A stop() before the listen loop runs would be lost and join() would wait for ever.
    const ::testing::AssertionResult running =
        test::WaitUntil("the fixed core's server runs", [this] { return Server.is_running(); });
    if (!running) {
      Server.stop();
      Thread.join();
      throw std::runtime_error(running.message());
    }
  }
  ~TFixedCore() {
    Server.stop();
    Thread.join();
  }

  // The XML elements under "root" for a command (before the envelope); Status false answers
  // value 0 with Message.
  void SetAnswer(TXMLCommand Command, std::string Payload, bool Status = true, std::string Message = {}) {
    std::lock_guard lock(Mutex);
    Answers[Command] = {std::move(Payload), Status, std::move(Message)};
  }

  struct TSeen {
    std::string ContentEncoding;
    std::string AcceptEncoding;
    std::string Authorization;
    std::string Document;  // the request document, unpacked
    bool AnswerPacked = false;
  };
  TSeen Last() {
    std::lock_guard lock(Mutex);
    return Seen;
  }

  uint16_t Port = 0;
  // A slow core: every answer waits this long first.
  std::atomic<int> DelayMs{0};

 private:
  struct TAnswerDoc {
    std::string Payload;
    bool Status = true;
    std::string Message;
  };

  void Answer(const httplib::Request& Req, httplib::Response& Res) {
    std::lock_guard lock(Mutex);
    Seen = {};
    Seen.ContentEncoding = Req.get_header_value("Content-Encoding");
    Seen.AcceptEncoding = Req.get_header_value("Accept-Encoding");
    Seen.Authorization = Req.get_header_value("Authorization");
    // The server library may have unpacked the body already.
    const bool packed = Req.body.size() >= 2 && static_cast<uint8_t>(Req.body[0]) == 0x1f &&
                        static_cast<uint8_t>(Req.body[1]) == 0x8b;
    if (packed) GzipUnpack(Req.body, Seen.Document);
    else Seen.Document = Req.body;

    TCMDReader request(static_cast<const std::string&>(Seen.Document));
    request.Start();
    const auto it = Answers.find(request.Command);
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root>";
    if (it == Answers.end()) {
      doc += Envelope(request.Command, false, "Unimplemented command");
    } else {
      doc += it->second.Payload + Envelope(request.Command, it->second.Status, it->second.Message);
    }
    doc += "</root>";
    if (Seen.AcceptEncoding.find("gzip") != std::string::npos) {
      std::string packed;
      GzipPack(doc, packed);
      Res.set_header("Content-Encoding", "gzip");
      Res.set_content(packed, "application/octet-stream");  // the library packs no further
      Seen.AnswerPacked = true;
    } else {
      Res.set_content(doc, "text/xml");
    }
  }
  static std::string Envelope(TXMLCommand Command, bool Status, const std::string& Message) {
    return std::string("<command>") + XMLCommandToName(Command) + "</command><status><value>" +
           (Status ? "1" : "0") + "</value><message>" + Message + "</message></status>";
  }

  httplib::Server Server;
  std::thread Thread;
  std::mutex Mutex;
  std::map<TXMLCommand, TAnswerDoc> Answers;
  TSeen Seen;
};

}  // namespace qs::consoletest
