// Replays a request log (one request per line: method, path, body and four
// header values, tab-separated) against a base address with Node's own HTTP
// client, one request after the other over a kept-alive connection, reading
// and parsing every answer the way a client library would.
import { readFileSync } from "node:fs";

const [, , base, logPath] = process.argv;
const names = ["Authorization", "Content-Type", "Idempotency-Key", "Stripe-Version"];
const lines = readFileSync(logPath, "utf8").split("\n").filter((l) => l.length > 0);

for (const line of lines) {
  const [method, path, body, ...values] = line.split("\t");
  const headers = {};
  names.forEach((n, i) => {
    if (values[i]) headers[n] = values[i];
  });
  const hasBody = method !== "GET" && method !== "DELETE";
  const res = await fetch(base + path, { method, headers, body: hasBody ? body : undefined });
  const text = await res.text();
  try {
    JSON.parse(text);
  } catch {
    // Answers that are not JSON are read all the same.
  }
}
