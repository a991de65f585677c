#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: small valid inputs of every kind each
reader takes, from which the fuzzer starts. Run again after changing it; the files are committed."""
import base64
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "corpus")


def put(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- job messages ----
PAYLOAD = {"url": "https://docs.example/a.pdf", "copies": 2, "id": "job-1",
           "callbackUrl": "https://erp.example/cb", "pageSize": "A4", "duplex": "One-sided",
           "color": "Color", "orientation": "Portrait", "resolution": "600 dpi"}
PAYLOAD_TEXT = json.dumps(PAYLOAD, separators=(",", ":"))
WRAPPER = json.dumps({"data": PAYLOAD_TEXT, "ip": "203.0.113.7"}, separators=(",", ":"))

put("job_message", "wrapper", WRAPPER)
put("job_message", "wrapper_twice_encoded", json.dumps(WRAPPER))
put("job_message", "payload_object", PAYLOAD_TEXT)
put("job_message", "payload_array", json.dumps(list(PAYLOAD.values())))
put("job_message", "payload_nulls", '{"url":null,"copies":1.5,"id":null,"extra":{"nested":[1,2]}}')
put("job_message", "payload_unicode", '{"url":"https://d.example/\\u00e9t\\u00e9.docx","copies":1e3}')

# ---- relay event stream ----
STREAM = ("\ufeff: hello\r\n"
          "id: client-1\r\nevent: PB_CONNECT\r\ndata: {\"clientId\":\"abc123\"}\r\n\r\n"
          "retry: 5000\n"
          "event: printer-0123\ndata: " + WRAPPER + "\n\n"
          "data: first\ndata: second\n\n"
          "event: printer-0123\rdata: " + json.dumps(WRAPPER) + "\r\r")
put("sse_stream", "relay_stream", b"\x05" + STREAM.encode("utf-8"))
put("sse_stream", "connect_only", b"\x01event: PB_CONNECT\ndata: {\"clientId\":\"x\"}\n\n")
put("sse_stream", "fields", b"\x09event\ndata\nid: a\x00b\nretry: 12x\nretry:7\nunknown: v\n:comment\n\n")

# ---- encrypted envelopes (mode byte, then the text or bytes; see envelope_fuzz.cpp) ----
put("envelope", "text_short", b"\x00" + base64.b64encode(b"\x00" * 40))
put("envelope", "text_full_length", b"\x00" + base64.b64encode(bytes(range(256)) + b"\x01" * 60))
put("envelope", "text_not_base64", b"\x00QUJD=A==")
put("envelope", "after_key_block", b"\x01" + bytes(12) + b"ciphertext and tag" + bytes(16))
put("envelope", "sealed_text", b"\x02" + PAYLOAD_TEXT.encode())
put("envelope", "sealed_not_utf8", b"\x02{\"url\":\"\xff\xfe\"}")

# ---- Print Schema ----
PSF = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"
PSK = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords"
HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<psf:{root} xmlns:psf="' + PSF + '" xmlns:psk="' + PSK +
        '" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema"'
        ' xmlns:ns="http://vendor.example/ns" version="1">\n')
CAPS = HEAD.format(root="PrintCapabilities") + """
 <psf:Feature name="psk:PageMediaSize">
  <psf:Property name="psf:SelectionType"><psf:Value xsi:type="xsd:QName">psk:PickOne</psf:Value></psf:Property>
  <psf:Option name="psk:ISOA4">
   <psf:ScoredProperty name="psk:MediaSizeWidth"><psf:Value xsi:type="xsd:integer">210000</psf:Value></psf:ScoredProperty>
   <psf:ScoredProperty name="psk:MediaSizeHeight"><psf:Value xsi:type="xsd:integer">297000</psf:Value></psf:ScoredProperty>
   <psf:Property name="psk:DisplayName"><psf:Value xsi:type="xsd:string">A4</psf:Value></psf:Property>
  </psf:Option>
  <psf:Option name="ns:Custom">
   <psf:ScoredProperty name="psk:MediaSizeWidth"><psf:ParameterRef name="ns:Width"/></psf:ScoredProperty>
   <psf:ScoredProperty name="psk:MediaSizeHeight"><psf:Value xsi:type="xsd:integer">100000</psf:Value></psf:ScoredProperty>
   <psf:Property name="psk:DisplayName"><psf:Value xsi:type="xsd:string">Custom &amp; wide</psf:Value></psf:Property>
  </psf:Option>
 </psf:Feature>
 <psf:Feature name="psk:JobDuplexAllDocumentsContiguously">
  <psf:Option name="psk:OneSided"><psf:Property name="psk:DisplayName"><psf:Value xsi:type="xsd:string">One-sided</psf:Value></psf:Property></psf:Option>
  <psf:Option name="psk:TwoSidedLongEdge"><psf:Property name="psk:DisplayName"><psf:Value xsi:type="xsd:string">Two-sided long edge</psf:Value></psf:Property></psf:Option>
 </psf:Feature>
 <psf:Feature name="psk:PageResolution">
  <psf:Option><psf:ScoredProperty name="psk:ResolutionX"><psf:Value xsi:type="xsd:integer">600</psf:Value></psf:ScoredProperty>
   <psf:ScoredProperty name="psk:ResolutionY"><psf:Value xsi:type="xsd:integer">600</psf:Value></psf:ScoredProperty></psf:Option>
 </psf:Feature>
 <psf:ParameterDef name="ns:Width">
  <psf:Property name="psf:DataType"><psf:Value xsi:type="xsd:QName">xsd:integer</psf:Value></psf:Property>
  <psf:Property name="psf:DefaultValue"><psf:Value xsi:type="xsd:integer">150000</psf:Value></psf:Property>
  <psf:Property name="psf:MinValue"><psf:Value xsi:type="xsd:integer">1</psf:Value></psf:Property>
  <psf:Property name="psf:MaxValue"><psf:Value xsi:type="xsd:integer">500000</psf:Value></psf:Property>
 </psf:ParameterDef>
 <psf:ParameterDef name="psk:JobCopiesAllDocuments">
  <psf:Property name="psf:DefaultValue"><psf:Value xsi:type="xsd:integer">1</psf:Value></psf:Property>
  <psf:Property name="psf:MinValue"><psf:Value xsi:type="xsd:integer">1</psf:Value></psf:Property>
  <psf:Property name="psf:MaxValue"><psf:Value xsi:type="xsd:integer">999</psf:Value></psf:Property>
 </psf:ParameterDef>
</psf:PrintCapabilities>
"""
TICKET = HEAD.format(root="PrintTicket") + """
 <psf:Feature name="psk:PageMediaSize"><psf:Option name="psk:ISOA4">
  <psf:ScoredProperty name="psk:MediaSizeWidth"><psf:Value xsi:type="xsd:integer">210000</psf:Value></psf:ScoredProperty>
 </psf:Option></psf:Feature>
 <psf:Feature name="psk:PageOrientation"><psf:Option name="psk:Landscape"/></psf:Feature>
 <psf:Feature name="psk:PageOutputColor"><psf:Option name="psk:Grayscale"/></psf:Feature>
 <ns:Private><psf:Feature name="ns:Stapling"><psf:Option name="ns:TopLeft"/></psf:Feature></ns:Private>
 <psf:ParameterInit name="psk:JobCopiesAllDocuments"><psf:Value xsi:type="xsd:integer">3</psf:Value></psf:ParameterInit>
 <psf:Property name="ns:Note"><psf:Value xsi:type="xsd:string"> text &lt;kept&gt; </psf:Value></psf:Property>
</psf:PrintTicket>
"""
put("print_schema", "capabilities.xml", CAPS)
put("print_schema", "ticket.xml", TICKET)
put("print_schema", "empty_ticket.xml", HEAD.format(root="PrintTicket") + "</psf:PrintTicket>\n")

# ---- IPP answers ----
def attr(tag, name, values):
    out = b""
    for i, v in enumerate(values):
        n = name.encode() if i == 0 else b""
        out += struct.pack(">BH", tag, len(n)) + n + struct.pack(">H", len(v)) + v
    return out

def kw(name, *words):
    return attr(0x44, name, [w.encode() for w in words])

def enum(name, *values):
    return attr(0x23, name, [struct.pack(">i", v) for v in values])

def res(name, *values):
    return attr(0x32, name, [struct.pack(">iib", x, y, unit) for x, y, unit in values])

def ipp(*printer_attrs):
    head = struct.pack(">BBHI", 2, 0, 0, 1)
    op = b"\x01" + attr(0x47, "attributes-charset", [b"utf-8"]) + attr(0x48, "attributes-natural-language", [b"en"])
    return head + op + b"\x04" + b"".join(printer_attrs) + b"\x03"

put("ipp_capabilities", "printer", ipp(
    kw("media-supported", "iso_a4_210x297mm", "na_letter_8.5x11in", "om_photo_100x150mm", "custom_min_3x5in"),
    kw("media-default", "iso_a4_210x297mm"),
    kw("sides-supported", "one-sided", "two-sided-long-edge", "two-sided-short-edge"),
    kw("sides-default", "one-sided"),
    kw("print-color-mode-supported", "auto", "color", "monochrome", "bi-level", "process-monochrome"),
    kw("print-color-mode-default", "auto"),
    enum("orientation-requested-supported", 3, 4, 5, 6),
    enum("orientation-requested-default", 3),
    res("printer-resolution-supported", (300, 300, 3), (600, 600, 3), (1200, 600, 3), (118, 118, 4)),
    res("printer-resolution-default", (600, 600, 3)),
    attr(0x33, "copies-supported", [struct.pack(">ii", 1, 99)])))
put("ipp_capabilities", "minimal", ipp(kw("media-supported", "iso_a5_148x210mm"), attr(0x21, "copies-supported", [struct.pack(">i", 5)])))
put("ipp_capabilities", "odd_values", ipp(
    attr(0x41, "media-supported", [b"na_foo_3x4in", b"<&>\"'"]),
    attr(0x45, "sides-supported", [b"ipp://x"]),
    attr(0x35, "print-color-mode-supported", [b"\x00\x05en-USshades"]),
    enum("orientation-requested-supported", 0, 7, -1),
    res("printer-resolution-supported", (0, 600, 3), (2147483647, 1, 4))))

# ---- history file text ----
def record(i, **over):
    r = {"id": "%032x" % i, "keyId": "printer-%d" % i, "encrypted": i % 2 == 0, "platform": "erp", "ip": "198.51.100.%d" % i,
         "printerName": "Laser", "url": "https://docs.example/%d.pdf" % i, "copies": float(i), "pageSize": "A4",
         "duplex": None, "color": None, "orientation": None, "resolution": None, "externalId": "ext-%d" % i,
         "callbackUrl": "https://erp.example/cb", "resumable": False, "printResult": "success", "errorCode": None,
         "printError": None, "callbackResult": None, "callbackError": None, "createdAt": 1700000000000 + i}
    r.update(over)
    return r

put("history_json", "records", json.dumps({r["id"]: r for r in [record(1), record(2, printResult="failed", errorCode="missing_url",
    printError="Missing required field: url", callbackResult="failed", callbackError="timeout"), record(3, printResult="queued", resumable=True)]},
    separators=(",", ":"), ensure_ascii=False))
put("history_json", "empty", "{}")
put("history_json", "sparse_and_unicode", '{"a":{"id":"a","url":"https://x.example/\\u00fcber \\ud83d\\ude00","copies":1e2,"unknown":[{"deep":[1,{"x":null}]}]},'
    '"b":{"id":"b","createdAt":0,"copies":-0.5}, "a" : {"id":"a"}}')

# ---- URL and content-type typing ----
for name, text in [("path", "https://docs.example/folder/Report.PDF?x=1#top"),
                   ("query", "https://files.example/download?id=7&name=slides%2Epptx&fmt=raw"),
                   ("text_search", "s3://bucket/key.docx;version=3"),
                   ("encoded_dot", "https://x.example/get/file%2exlsx"),
                   ("content_type", "Application/PDF; charset=binary"),
                   ("content_type_image", " image/jpeg "),
                   ("userinfo", "http://user:pw@host.example:8080/a.b/c.jpeg"),
                   ("address", "192.168.10.20")]:
    put("url_type", name, text)

# ---- percent-decoding ----
for name, text in [("segment", "Laser%20Printer%2F2"), ("utf8", "B%C3%BCro"), ("broken", "%4%zz%"),
                   ("form", "a+b%3Dc&d=%E2%82%AC"), ("target", "/api/history?q=a%20b&limit=5"),
                   ("not_utf8", "%C3%28")]:
    put("percent_decode", name, text)

# ---- management requests ("@TOKEN@" stands for the session token) ----
def request(method, target, headers=(), body=None):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1:8321"]
    lines += ["%s: %s" % h for h in headers]
    if body is not None:
        lines.append("Content-Length: %d" % len(body.encode()))
    return "\r\n".join(lines) + "\r\n\r\n" + (body or "")

AUTH = (("X-Auth-Token", "@TOKEN@"),)
JSON = AUTH + (("Content-Type", "application/json"),)
for name, text in [
    ("history_list", request("GET", "/api/history?q=erp&print_result=success&limit=2&offset=0", AUTH)),
    ("history_list_token_in_query", request("GET", "/api/history?t=@TOKEN@&callback_result=none")),
    ("history_record", request("GET", "/api/history/%032x" % 1, AUTH)),
    ("history_clear", request("DELETE", "/api/history", AUTH + (("Origin", "http://127.0.0.1:8321"),))),
    ("credentials_search", request("GET", "/api/credentials/search?q=Laser", AUTH)),
    ("credential_create", request("POST", "/api/credentials/Laser%20Printer", JSON, '{"label":"ERP"}')),
    ("credential_relabel", request("PUT", "/api/credentials/Laser/handle-1", JSON, '{"label":"New"}')),
    ("credential_delete", request("DELETE", "/api/credentials/Laser/handle-1", AUTH)),
    ("reveal_history", request("POST", "/api/reveal", JSON, '{"kind":"history","id":"%032x","field":"url"}' % 2)),
    ("reveal_host", request("POST", "/api/reveal", JSON, '{"kind":"host","field":"host_id"}')),
    ("receiving", request("POST", "/api/host/receiving", JSON, '{"receiving":false}')),
    ("capabilities", request("GET", "/api/printers/Laser/capabilities", AUTH)),
    ("host_refresh", request("POST", "/api/host/refresh", AUTH)),
    ("events", request("GET", "/api/events?t=@TOKEN@")),
    ("env_refresh", request("POST", "/api/env/refresh", AUTH)),
    ("foreign_origin", request("POST", "/api/reveal", JSON + (("Origin", "http://evil.example"),), "{}")),
    ("cross_site", request("GET", "/api/history", AUTH + (("Sec-Fetch-Site", "cross-site"),))),
    ("no_token", request("GET", "/api/history")),
    ("page", request("HEAD", "/index.html")),
    ("wrong_method", request("PATCH", "/api/history", AUTH)),
    ("chunked", "POST /api/reveal HTTP/1.1\r\nHost: localhost\r\nX-Auth-Token: @TOKEN@\r\nContent-Type: application/merge+json\r\n"
                "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"kin\r\n9\r\nd\":\"x\"}\r\n0\r\n\r\n"),
]:
    put("management_request", name, text)

# ---- metafile records (the Windows page playback) ----
def emf_record(kind, body):
    return struct.pack("<II", kind, 8 + len(body)) + body


IDENTITY = struct.pack("<6f", 1, 0, 0, 1, 0, 0)
put("emf_record", "set_transform", emf_record(35, struct.pack("<6f", 2, 0, 0, 2, 10, 20)))
for mode in (1, 2, 3, 4):
    put("emf_record", "modify_transform_%d" % mode, emf_record(36, IDENTITY + struct.pack("<I", mode)))


def stretch_dibits(compression, bits, width=2, height=2, bit_count=32):
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bit_count, compression, len(bits), 0, 0, 0, 0)
    fixed_size = 80
    fields = struct.pack("<4i", 0, 0, 0, 0)  # rclBounds
    fields += struct.pack("<6i", 10, 20, 0, 0, width, height)  # dest x, y; source x, y, cx, cy
    fields += struct.pack("<4I", fixed_size, len(header), fixed_size + len(header), len(bits))
    fields += struct.pack("<2I", 0, 0x00CC0020)  # DIB_RGB_COLORS, SRCCOPY
    fields += struct.pack("<2i", 30, 30)  # dest cx, cy
    return emf_record(81, fields + header + bits)


put("emf_record", "image_rgb", stretch_dibits(0, b"\0" * 16))
put("emf_record", "image_jpeg", stretch_dibits(4, b"\xff\xd8\xff\xe0" + b"\0" * 12 + b"\xff\xd9", bit_count=0))
put("emf_record", "image_png", stretch_dibits(5, b"\x89PNG\r\n\x1a\n" + b"\0" * 8, bit_count=0))
put("emf_record", "layout", emf_record(115, struct.pack("<I", 1)))

print("corpora written to", ROOT, file=sys.stderr)
