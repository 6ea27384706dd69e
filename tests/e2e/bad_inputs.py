#!/usr/bin/env python3
"""Bad inputs against a running qscore.

Starts qscore (the simulated backend, a data folder of its own, a free port), stores a few
records for the inputs to refer to, then sends every input of the table below over a real
connection: values a field does not take, broken references, malformed and oversized documents,
broken gzip, oversized request heads. After each input the stored records (every administered
table, read straight from the database file, and the rule list the core answers) must be as they
were. Prints one Markdown row per input with the answer it got; exits 1 when an input was taken
or changed what is stored, 0 otherwise.

    bad_inputs.py QSCORE [--out FILE]
"""
import argparse
import base64
import gzip
import os
import re
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

TABLES = ["RULE", "RULE_NOTIFICATION", "QUOTA", "SCHEDULE", "MAPPING", "NOTIFICATION", "ADDR_GROUP",
          "ADDR_GROUP_ENTRY", "BRIDGE", "CONFIG"]

RULE = ("<id>0</id><name>base</name><enabled>1</enabled><scheduled>0</scheduled><mapped>0</mapped>"
        "<direction>0</direction><protocol>0</protocol><ratetype>0</ratetype><combined>0</combined>"
        "<adapterid>0</adapterid>"
        "<srcaddr><inverted>0</inverted><addrtype>0</addrtype><asstring/></srcaddr>"
        "<dstaddr><inverted>0</inverted><addrtype>0</addrtype><asstring/></dstaddr>"
        "<srcport><inverted>0</inverted><porttype>0</porttype><asstring/></srcport>"
        "<dstport><inverted>0</inverted><porttype>0</porttype><asstring/></dstport>"
        "<quotaid>0</quotaid><scheduleid>0</scheduleid><mappingid>0</mappingid>"
        "<mappingport><inverted>0</inverted><porttype>0</porttype><asstring/></mappingport>"
        "<ratevalue><asstring>65536:32768</asstring></ratevalue><tracking>0</tracking>"
        "<hwaddrmatch><kind>0</kind><value>000000000000</value></hwaddrmatch>"
        "<ipheadmatch><kind>0</kind><value>0</value></ipheadmatch><dpimask>0</dpimask>"
        "<timepenalty><enabled>0</enabled><threshold>0</threshold><reduction>0</reduction></timepenalty>"
        "<sizepenalty><enabled>0</enabled><threshold>0</threshold><reduction>0</reduction></sizepenalty>"
        "<connpenalty><enabled>0</enabled><threshold>0</threshold><reduction>0</reduction></connpenalty>"
        "<widethrottle><dpimask>0</dpimask><reduction>0</reduction><duration>0</duration></widethrottle>"
        "<floodpenalty>0</floodpenalty><userpassword/><useremail/><notifications><asstring/></notifications>"
        "<validitytype>0</validitytype><validitydate>2026-12-31T00:00:00</validitydate>")
QUOTA = ("<id>0</id><name>quota</name><initialrate><asstring>1000</asstring></initialrate>"
         "<reducedrate><asstring>500</asstring></reducedrate><smoothdrop>0</smoothdrop>"
         "<threshold><asstring>100</asstring></threshold><period>1</period><hours>1</hours><minutes>5</minutes>"
         "<weekbeginson>1</weekbeginson><monthbeginson>1</monthbeginson><countmethod>0</countmethod>")
GROUP = ("<id>0</id><name>group</name><items><item><inverted>0</inverted><addrtype>2</addrtype>"
         "<asstring>10.0.0.7</asstring><comment/></item></items>")


def doc(command, payload=""):
    return ("<root>" + payload + "<command>" + command +
            "</command><status><value>0</value><message/></status></root>")


def changed(fields, path, text):
    """The record's fields (XML text) with the element at path ("a/b") set to text."""
    root = ET.fromstring("<item>" + fields + "</item>")
    node = root
    for part in path.split("/"):
        node = node.find(part)
    node.text = text
    inner = ET.tostring(root, encoding="unicode")
    return inner[len("<item>"):-len("</item>")]


def item(fields):
    return "<item>" + fields + "</item>"


class Core:
    def __init__(self, qscore):
        self.dir = tempfile.mkdtemp(prefix="qs-bad-inputs-")
        self.data = os.path.join(self.dir, "data")
        os.makedirs(self.data)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        config = os.path.join(self.dir, "qscore.conf")
        with open(config, "w") as f:
            f.write("[Parameters]\nCommandPort=%d\nCommandAddress=127.0.0.1\nDataDir=%s\n[Driver]\nBackend=sim\n"
                    % (self.port, self.data))
        self.log = open(os.path.join(self.dir, "qscore.log"), "wb")
        self.proc = subprocess.Popen([qscore, "--config", config], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("qscore ended at its start:\n" + self.read_log())
            try:
                if self.request(b"POST", doc("XmlGetAdapters").encode())[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError("qscore does not answer:\n" + self.read_log())

    def read_log(self):
        with open(os.path.join(self.dir, "qscore.log"), errors="replace") as f:
            return f.read()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        subprocess.run(["rm", "-rf", self.dir])

    def raw(self, data, timeout=30):
        """Sends bytes as they are; the status and the body of the answer (the connection is
        closed by the core or after the answer)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            try:
                s.sendall(data)
            except OSError:
                pass  # the core may refuse before it has read everything
            out = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    out += chunk
                    head, sep, body = out.partition(b"\r\n\r\n")
                    m = re.search(rb"content-length:\s*(\d+)", head, re.I)
                    if sep and m and len(body) >= int(m.group(1)):
                        break
            except (socket.timeout, ConnectionResetError):
                pass
        head, _, body = out.partition(b"\r\n\r\n")
        status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/") else 0
        return status, body

    def request(self, method, body, headers=None, target=b"/"):
        auth = base64.b64encode(b"admin:")
        lines = [method + b" " + target + b" HTTP/1.1", b"Host: 127.0.0.1", b"Authorization: Basic " + auth,
                 b"Content-Type: text/xml", b"Connection: close"]
        names = {h.split(b":")[0].lower() for h in (headers or [])}
        if b"content-length" not in names and b"transfer-encoding" not in names:
            lines.append(b"Content-Length: " + str(len(body)).encode())
        lines += headers or []
        return self.raw(b"\r\n".join(lines) + b"\r\n\r\n" + body)

    def ask(self, document):
        status, body = self.request(b"POST", document if isinstance(document, bytes) else document.encode())
        return answer(status, body)

    def snapshot(self):
        db = sqlite3.connect("file:" + os.path.join(self.data, "Quelstream.DB") + "?mode=ro", uri=True)
        out = []
        for t in TABLES:
            out.append((t, db.execute("SELECT * FROM " + t + " ORDER BY 1").fetchall()))
        db.close()
        status, body = self.request(b"POST", doc("XmlGetRules").encode())
        rules = re.sub(rb"<streams>.*?</streams>|<streams/>", b"", body, flags=re.S)
        return out, status, rules


def answer(status, body):
    """(HTTP status, value or None, message or the body's text)."""
    if status == 200:
        try:
            root = ET.fromstring(body)
            return status, int(root.findtext("status/value")), root.findtext("status/message") or ""
        except ET.ParseError:
            return status, None, "(not a document) " + body[:80].decode(errors="replace")
    return status, None, body[:120].decode(errors="replace").strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("qscore")
    parser.add_argument("--out", help="also write the table to this file")
    args = parser.parse_args()
    core = Core(args.qscore)
    failures = []
    rows = []
    try:
        # What the references name, and the templates the bad variants are made from.
        for d in [doc("XmlAddQuota", item(QUOTA)), doc("XmlAddRule", item(RULE)), doc("XmlAddGroup", item(GROUP))]:
            status, value, message = core.ask(d)
            if value != 1:
                raise RuntimeError("a fixture was refused: %s %s" % (d[:60], message))
        rule_id = int(re.search(r"<id>(\d+)</id>", core.request(b"POST", doc("XmlGetRules").encode())[1].decode()).group(1))
        edited = changed(RULE, "id", str(rule_id))
        _, settings_body = core.request(b"POST", doc("XmlGetSettings", "<id>0</id>").encode())
        settings_item = re.search(rb"<item>.*</item>", settings_body, re.S).group(0).decode()
        settings = settings_item[len("<item>"):-len("</item>")]

        def rule(path, text):
            return doc("XmlAddRule", item(changed(RULE, path, text)))

        def ruled(*changes):
            f = RULE
            for p, t in changes:
                f = changed(f, p, t)
            return doc("XmlAddRule", item(f))

        def quota(path, text):
            return doc("XmlAddQuota", item(changed(QUOTA, path, text)))

        def setting(path, text):
            return doc("XmlSetSettings", item(changed(settings, path, text)))

        big = b"<root><item><name>" + b"x" * (70 << 20) + b"</name></item></root>"
        bomb = gzip.compress(b"<root><item><name>" + b"a" * (200 << 20), 9)
        truncated = gzip.compress(doc("XmlAddRule", item(RULE)).encode())[:-30]
        nested = b"<root>" + b"<a>" * 1000000 + b"</a>" * 1000000 + b"</root>"
        cases = [
            # (kind, input, document or (method, body, headers, target))
            ("enumeration", "rule direction 9", rule("direction", "9")),
            ("enumeration", "rule protocol 99", rule("protocol", "99")),
            ("enumeration", "rule protocol -1", rule("protocol", "-1")),
            ("enumeration", "rule rate type 2", rule("ratetype", "2")),
            ("enumeration", "rule tracking 5", rule("tracking", "5")),
            ("enumeration", "rule validity type 4", rule("validitytype", "4")),
            ("enumeration", "rule source address type 9", rule("srcaddr/addrtype", "9")),
            ("enumeration", "rule port type 2", rule("dstport/porttype", "2")),
            ("enumeration", "rule hardware match kind 2", rule("hwaddrmatch/kind", "2")),
            ("enumeration", "rule IP header match kind 7", rule("ipheadmatch/kind", "7")),
            ("integer", "rule IP header byte 256", rule("ipheadmatch/value", "256")),
            ("cardinal", "rule adapter -7", rule("adapterid", "-7")),
            ("cardinal", "rule adapter 4294967296", rule("adapterid", "4294967296")),
            ("integer", "rule penalty reduction 300 %", rule("timepenalty/reduction", "300")),
            ("integer", "rule throttle reduction 201 %", rule("widethrottle/reduction", "201")),
            ("cardinal", "rule penalty threshold -1", rule("connpenalty/threshold", "-1")),
            ("text form", "rule port 70000", ruled(("srcport/porttype", "1"), ("srcport/asstring", "70000"))),
            ("text form", "rule port range 30-20", ruled(("dstport/porttype", "1"), ("dstport/asstring", "30-20"))),
            ("text form", "rule rate 0", rule("ratevalue/asstring", "0")),
            ("text form", "rule rate 'fast'", rule("ratevalue/asstring", "fast")),
            ("boolean", "rule enabled 'yes'", rule("enabled", "yes")),
            ("date", "rule validity date 30 February", rule("validitydate", "2024-02-30T00:00:00")),
            ("string length", "rule name of 256 characters", rule("name", "n" * 256)),
            ("string", "rule without a name", rule("name", "")),
            ("UTF-8", "rule name with invalid UTF-8 (caf\\xE9)",
             doc("XmlAddRule", item(RULE)).encode().replace(b"<name>base</name>", b"<name>caf\xe9</name>")),
            ("UTF-8", "rule name with &#0;", doc("XmlAddRule", item(RULE)).replace("<name>base</name>", "<name>a&#0;b</name>")),
            ("UTF-8", "rule name with &#1; (not XML 1.0)",
             doc("XmlAddRule", item(RULE)).replace("<name>base</name>", "<name>a&#1;b</name>")),
            ("reference", "rule of quota 999", ruled(("ratetype", "1"), ("quotaid", "999"))),
            ("reference", "rule on schedule 999", ruled(("scheduled", "1"), ("scheduleid", "999"))),
            ("reference", "rule mapped by 999", ruled(("mapped", "1"), ("mappingid", "999"))),
            ("reference", "rule notifying 999", rule("notifications/asstring", "999")),
            ("reference", "rule for address group 999", ruled(("srcaddr/addrtype", "7"), ("srcaddr/asstring", "999"))),
            ("enumeration", "edit of the rule to direction 9", doc("XmlEditRule", item(changed(edited, "direction", "9")))),
            ("reference", "edit of the rule to quota 999",
             doc("XmlEditRule", item(changed(changed(edited, "ratetype", "1"), "quotaid", "999")))),
            ("reference", "edit of rule 999", doc("XmlEditRule", item(changed(RULE, "id", "999")))),
            ("reference", "move of rule 999", doc("XmlMoveRule", "<sid>999</sid><tid>%d</tid>" % rule_id)),
            ("cardinal", "delete of rule 2^32 + its ID", doc("XmlDelRule", "<id>%d</id>" % (4294967296 + rule_id))),
            ("cardinal", "reset of stream 2^32", doc("XmlResetStream", "<id>4294967296</id>")),
            ("reference", "delete of quota 999", doc("XmlDelQuota", "<id>999</id>")),
            ("enumeration", "quota period 6", quota("period", "6")),
            ("integer", "quota of 0 hours", quota("hours", "0")),
            ("integer", "quota of 61 minutes", quota("minutes", "61")),
            ("integer", "quota week begins on day 8", quota("weekbeginson", "8")),
            ("integer", "quota month begins on day 0", quota("monthbeginson", "0")),
            ("enumeration", "quota count method 2", quota("countmethod", "2")),
            ("text form", "quota threshold 0", quota("threshold/asstring", "0")),
            ("enumeration", "address group entry type 9", doc("XmlAddGroup", item(changed(GROUP, "items/item/addrtype", "9")))),
            ("reference", "address group entry naming group 999",
             doc("XmlAddGroup", item(changed(changed(GROUP, "items/item/addrtype", "7"), "items/item/asstring", "999")))),
            ("integer", "settings queue of -5 frames", setting("maxqueuesize", "-5")),
            ("integer", "settings flood padding 2000", setting("floodpadding", "2000")),
            ("enumeration", "settings retention 7", setting("dbkeeprecords", "7")),
            ("cardinal", "settings web port 70000", setting("webinfoportno", "70000")),
            ("document", "not XML", "this is not xml"),
            ("document", "unclosed element", "<root><item><name>x</name>"),
            ("document", "other root element", "<other><command>XmlGetRules</command></other>"),
            ("document", "no status element", "<root><command>XmlGetRules</command></root>"),
            ("document", "unknown command", doc("XmlNoSuchCommand")),
            ("document", "1,000,000 nested elements", nested),
            ("size", "body of 70 MB", big),
            ("size", "Content-Length of 1 GB, no body sent", (b"POST", b"", [b"Content-Length: 1073741824"], b"/")),
            ("gzip", "gzip bomb (%d kB inflating to 200 MB)" % (len(bomb) >> 10),
             (b"POST", bomb, [b"Content-Encoding: gzip"], b"/")),
            ("gzip", "truncated gzip body", (b"POST", truncated, [b"Content-Encoding: gzip"], b"/")),
            ("gzip", "gzip header on a plain body", (b"POST", doc("XmlAddRule", item(RULE)).encode(),
                                                   [b"Content-Encoding: gzip"], b"/")),
            ("head", "request line of 20 kB", (b"POST", b"", None, b"/" + b"a" * (20 << 10))),
            ("head", "header of 32 kB", (b"POST", b"", [b"X-Big: " + b"b" * (32 << 10)], b"/")),
            ("head", "200 header lines", (b"POST", b"", [b"X-H%d: v" % i for i in range(200)], b"/")),
            ("head", "two different Content-Length headers",
             (b"POST", b"<root/>", [b"Content-Length: 7", b"Content-Length: 9"], b"/")),
            ("head", "Transfer-Encoding: gzip, chunked", (b"POST", b"0\r\n\r\n", [b"Transfer-Encoding: gzip, chunked"], b"/")),
            ("head", "chunk size not hexadecimal", (b"POST", b"zz\r\nabc\r\n0\r\n\r\n", [b"Transfer-Encoding: chunked"], b"/")),
        ]
        before = core.snapshot()
        for kind, name, sent in cases:
            if isinstance(sent, tuple):
                method, body, headers, target = sent
                status, body = core.request(method, body, headers, target)
                status, value, message = answer(status, body)
            else:
                status, value, message = core.ask(sent)
            after = core.snapshot()
            kept = after == before
            refused = value != 1
            if not kept or not refused:
                failures.append(name)
            if core.proc.poll() is not None:
                failures.append(name + " (the core ended)")
                break
            shown = message.replace("|", "\\|").replace("\n", " ")
            if len(shown) > 110:
                shown = shown[:107] + "..."
            rows.append("| %d | %s | %s | %s | %s | %s |" % (len(rows) + 1, kind, name.replace("|", "\\|"), status,
                                                              "" if value is None else value, shown)
                        + (" unchanged |" if kept else " **CHANGED** |"))
            before = after
        # An internal entity is not expanded: the rule is added with its name as written.
        status, value, message = core.ask(
            '<!DOCTYPE root [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>' +
            doc("XmlAddRule", item(RULE)).replace("<name>base</name>", "<name>x&b;y</name>"))
        names = re.findall(rb"<name>([^<]*)</name>", core.request(b"POST", doc("XmlGetRules").encode())[1])
        expanded = any(b"aaaa" in n for n in names)
        if value != 1 or b"x&amp;b;y" not in names or expanded:
            failures.append("entity expansion")
        rows.append("| %d | document | DOCTYPE with entities, the name \"x&b;y\" | %s | %s | %s | rule added named "
                    "\"x&b;y\" as written%s |" % (len(rows) + 1, status, value, message,
                                                   ", **expanded**" if expanded else ": no expansion"))
    finally:
        core.stop()
    table = ["| # | kind | input | HTTP | value | answer | stored data |", "|---|---|---|---|---|---|---|"] + rows
    text = "\n".join(table) + "\n"
    sys.stdout.write(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    if failures:
        sys.stdout.write("taken or changing stored data: %s\n" % ", ".join(failures))
        return 1
    sys.stdout.write("%d bad inputs, each refused, stored data unchanged\n" % len(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
