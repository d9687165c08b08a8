#!/usr/bin/python3
"""Linux-side pieces of the Windows service test (wine_service.sh).

usage: service_helpers.py speak TONES_JSON TEXT OUT.wav
         16 kHz mono 16-bit WAV in which each character is a 0.4 s tone of its token (the synthetic model's table,
         make_sense_voice_model.py --tones), with 0.3 s of silence before and after each.
       service_helpers.py upstream PORT_FILE LOG_FILE
         A scripted OpenAI-compatible speech upstream on 127.0.0.1 (a free port, written to PORT_FILE). Every
         request is appended to LOG_FILE as one JSON line (method, path, headers, form fields, uploaded file's name,
         type and size). POST .../audio/transcriptions answers by the form's language: "zh" {"text": "上游听到了"},
         "en" 401 with an OpenAI-style error (a refused key), "ja" the same text after 5 s (a slow upstream).
"""
import json
import math
import os
import struct
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RATE = 16000


def speak(tones_file, text, out):
    tones = json.load(open(tones_file, encoding="utf-8"))
    samples = [0.0] * int(0.3 * RATE)
    for ch in text:
        f = tones[ch]
        samples += [0.3 * math.sin(2 * math.pi * f * i / RATE) for i in range(int(0.4 * RATE))]
        samples += [0.0] * int(0.3 * RATE)
    pcm = b"".join(struct.pack("<h", int(round(max(-1.0, min(1.0, s)) * 32767))) for s in samples)
    header = b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16) + b"data" + struct.pack("<I", len(pcm))
    open(out, "wb").write(header + pcm)


def parse_form(content_type, body):
    boundary = content_type.split("boundary=", 1)[1].strip().strip('"').encode()
    fields, files = {}, []
    for part in body.split(b"--" + boundary)[1:]:
        if part.startswith(b"--"):
            break
        head, _, data = part.lstrip(b"\r\n").partition(b"\r\n\r\n")
        data = data[:-2] if data.endswith(b"\r\n") else data
        disposition = {}
        part_type = ""
        for line in head.decode("utf-8", "replace").split("\r\n"):
            name, _, value = line.partition(":")
            if name.lower() == "content-disposition":
                for item in value.split(";")[1:]:
                    k, _, v = item.strip().partition("=")
                    disposition[k] = v.strip('"')
            elif name.lower() == "content-type":
                part_type = value.strip()
        if "filename" in disposition:
            files.append({"field": disposition.get("name"), "filename": disposition["filename"], "type": part_type,
                          "size": len(data), "head": data[:12].hex()})
        else:
            fields[disposition.get("name")] = data.decode("utf-8", "replace")
    return fields, files


def upstream(port_file, log_file):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body):
            data = json.dumps(body, ensure_ascii=False).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            ctype = self.headers.get("Content-Type", "")
            fields, files = parse_form(ctype, body) if ctype.startswith("multipart/form-data") else ({}, [])
            entry = {"method": "POST", "path": self.path, "authorization": self.headers.get("Authorization", ""),
                     "content_type": ctype.split(";")[0], "fields": fields, "files": files}
            with open(log_file, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry, ensure_ascii=False) + "\n")
            if not self.path.endswith("/audio/transcriptions"):
                return self.answer(404, {"error": {"message": "no such route"}})
            if fields.get("language") == "en":
                return self.answer(401, {"error": {"message": "Incorrect API key provided"}})
            if fields.get("language") == "ja":
                time.sleep(5)
            return self.answer(200, {"text": "上游听到了"})

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(port_file + ".part", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".part", port_file)
    server.serve_forever()


if __name__ == "__main__":
    if sys.argv[1:2] == ["speak"] and len(sys.argv) == 5:
        speak(*sys.argv[2:])
    elif sys.argv[1:2] == ["upstream"] and len(sys.argv) == 4:
        upstream(*sys.argv[2:])
    else:
        sys.exit(__doc__)
