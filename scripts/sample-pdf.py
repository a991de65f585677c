#!/usr/bin/python3
"""Writes a small PDF: sample-pdf.py OUT [--pages N] [--text TEXT]

Each page is A4 and, when TEXT is given, carries it as one line in Helvetica. The samples of
try-it and the Windows agent test come from here, so neither needs a PDF library.
"""
import argparse

parser = argparse.ArgumentParser()
parser.add_argument("out")
parser.add_argument("--pages", type=int, default=1)
parser.add_argument("--text", default="")
args = parser.parse_args()


def escaped(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)").encode("latin-1", "replace")


# Objects 1 and 2 are the catalogue and the page tree; each page, then its contents, follow;
# the font comes last.
page_numbers = [3 + 2 * i for i in range(args.pages)]
font = 3 + 2 * args.pages
objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
           b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % n for n in page_numbers), args.pages)]
for n in page_numbers:
    content = b"BT /F1 24 Tf 72 720 Td (" + escaped(args.text) + b") Tj ET" if args.text else b""
    objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents %d 0 R "
                   b"/Resources << /Font << /F1 %d 0 R >> >> >>" % (n + 1, font))
    objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
objects.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")

out, offsets = b"%PDF-1.4\n", []
for n, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
with open(args.out, "wb") as f:
    f.write(out)
