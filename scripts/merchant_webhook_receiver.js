// A webhook receiver for the merchant service that checks every delivery's signature before it
// trusts the body. Usage: node merchant_webhook_receiver.js PORT SECRET_FILE LOG_FILE
// Listens on 127.0.0.1:PORT; the endpoint's secret (as registration answered it) is read from
// SECRET_FILE at each delivery. A delivery is verified when X-Tarvel-Signature is
// "t=<X-Tarvel-Timestamp>,v1=<HMAC-SHA-256 of timestamp + "." + body, keyed with the secret's text,
// in lower-case hex>". Each delivery adds one JSON line to LOG_FILE; a verified one is answered 204,
// any other 401 (the service then tries again later).
"use strict";
const crypto = require("crypto");
const fs = require("fs");
const http = require("http");

const [port, secretFile, logFile] = process.argv.slice(2);

function verified(headers, body) {
  const secret = fs.readFileSync(secretFile, "utf8").trim();
  const timestamp = String(headers["x-tarvel-timestamp"] || "");
  const expected = "t=" + timestamp + ",v1=" + crypto.createHmac("sha256", secret).update(timestamp + "." + body).digest("hex");
  const given = Buffer.from(String(headers["x-tarvel-signature"] || ""));
  return timestamp !== "" && given.length === expected.length && crypto.timingSafeEqual(given, Buffer.from(expected));
}

http.createServer((request, response) => {
  const chunks = [];
  request.on("data", (chunk) => chunks.push(chunk));
  request.on("end", () => {
    const body = Buffer.concat(chunks).toString("utf8");
    const ok = verified(request.headers, body);
    let payload = {};
    try { payload = JSON.parse(body); } catch (error) { payload = {}; }
    fs.appendFileSync(logFile, JSON.stringify({
      verified: ok, event_id: request.headers["x-tarvel-event-id"] || "",
      delivery_id: request.headers["x-tarvel-delivery-id"] || "", object_id: payload.id || "", state: payload.state || "",
    }) + "\n");
    response.writeHead(ok ? 204 : 401);
    response.end();
  });
}).listen(Number(port), "127.0.0.1", () => console.log("webhook receiver listening on 127.0.0.1:" + port));
