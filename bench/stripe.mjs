// Replays a request log (one request per line: method, path, body and the
// Authorization, Content-Type, Idempotency-Key and Stripe-Version values,
// tab-separated) the way a Node.js team would: the payments requests through
// Stripe's official library (the `stripe` package, installed by
// bench/compare), with one keep-alive agent that trusts the given CA. The
// library has no Resource Manager client, so the few of those requests that
// setup makes go through Node's own https module on the same agent.
//   node bench/stripe.mjs BASE LOG [CA.pem]
import { readFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import Stripe from "stripe";

const [, , base, logPath, caPath] = process.argv;
const url = new URL(base);
const secure = url.protocol === "https:";
const agent = secure
  ? new https.Agent({ keepAlive: true, ca: caPath ? readFileSync(caPath) : undefined })
  : new http.Agent({ keepAlive: true });
const lines = readFileSync(logPath, "utf8").split("\n").filter((l) => l.length > 0);

let stripe;
function client(authorization, version) {
  stripe ??= new Stripe(authorization.replace(/^Bearer /, ""), {
    host: url.hostname,
    port: url.port,
    protocol: secure ? "https" : "http",
    httpAgent: agent,
    apiVersion: version,
    // One attempt per request, as the plugin makes.
    maxNetworkRetries: 0,
  });
  return stripe;
}

// Resource Manager: JSON in and out, read and parsed whole.
function management(method, path, body, authorization, contentType) {
  const headers = { Authorization: authorization };
  if (contentType) headers["Content-Type"] = contentType;
  const hasBody = method !== "GET" && method !== "DELETE";
  if (hasBody) headers["Content-Length"] = Buffer.byteLength(body);
  return new Promise((resolve, reject) => {
    const req = (secure ? https : http).request(
      { host: url.hostname, port: url.port, path, method, headers, agent },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (text += chunk));
        res.on("end", () => {
          try {
            JSON.parse(text);
          } catch {
            // Answers that are not JSON are read all the same.
          }
          resolve();
        });
      },
    );
    req.on("error", reject);
    req.end(hasBody ? body : undefined);
  });
}

for (const line of lines) {
  const [method, path, body, authorization, contentType, idempotencyKey, version] =
    line.split("\t");
  if (!path.startsWith("/v1/")) {
    await management(method, path, body, authorization, contentType);
    continue;
  }
  const params = method === "POST" && body ? Object.fromEntries(new URLSearchParams(body)) : {};
  const options = idempotencyKey ? { idempotencyKey } : {};
  try {
    await client(authorization, version).rawRequest(method, path, params, options);
  } catch (err) {
    // Answers outside 2xx (setup's permission probes) belong to the batch.
    if (!(err instanceof Stripe.errors.StripeError)) throw err;
  }
}
agent.destroy();
