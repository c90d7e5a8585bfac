// Drives the real VelmoraMCP through the official TypeScript SDK client, as an MCP client
// would: the program runs from a temporary bundle with the stand-in owner serving its socket.
//
// Usage: node interop.mjs <VelmoraMCP> <VelmoraStandIn>

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
if (!fs.existsSync(path.join(here, "node_modules", "@modelcontextprotocol", "sdk"))) {
  console.error(`interop: the SDK is not installed; run: npm ci --prefix ${here}`);
  process.exit(1);
}
const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");
const { McpError } = await import("@modelcontextprotocol/sdk/types.js");

const [serverBuilt, standInBuilt] = process.argv.slice(2);
assert.ok(serverBuilt && standInBuilt, "usage: node interop.mjs <VelmoraMCP> <VelmoraStandIn>");

const expectedTools = JSON.parse(fs.readFileSync(path.join(here, "expected-tools.json"), "utf8"));
const resourceAddresses = [
  "velmora://capabilities",
  "velmora://schemas/jobs-v1",
  "velmora://schemas/preset-summary-v1",
];

// A temporary bundle: the stand-in as the main executable, VelmoraMCP among its helpers.
const root = fs.mkdtempSync(path.join(os.tmpdir(), "vmcp-interop-"));
const home = path.join(root, "home");
const owner = path.join(root, "Velmora.app", "Contents", "MacOS", "Velmora");
const server = path.join(root, "Velmora.app", "Contents", "Helpers", "VelmoraMCP");
for (const [from, to] of [[standInBuilt, owner], [serverBuilt, server]]) {
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.copyFileSync(from, to);
  fs.chmodSync(to, 0o755);
}
fs.mkdirSync(home);
const env = { ...process.env, HOME: home };

function startOwner() {
  const child = spawn(owner, ["--owner"], { env, stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`stand-in owner exited with ${code}`)));
    child.stdout.once("data", (data) => {
      assert.equal(data.toString().trim(), "ready");
      resolve(child);
    });
  });
}

function stopOwner(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.removeAllListeners("exit");
    child.once("exit", () => resolve());
    child.kill("SIGTERM");
  });
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return JSON.parse(result.content[0].text);
}

let ownerProcess;
const client = new Client({ name: "velmora-interop", version: "1.0.0" });
try {
  ownerProcess = await startOwner();
  await client.connect(new StdioClientTransport({ command: server, args: [], env }));

  assert.deepEqual(client.getServerVersion(), { name: "Velmora", version: "1" });
  assert.deepEqual(client.getServerCapabilities(), { resources: {}, tools: {} });

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => ({ name: tool.name, inputSchema: tool.inputSchema })),
    expectedTools,
  );
  for (const tool of tools) {
    assert.equal(
      tool.description,
      `Velmora owner operation: ${tool.name}. Requires local mode, profile and selected ` +
        "grants; never enables access.",
    );
  }

  const { resources } = await client.listResources();
  assert.deepEqual(
    resources,
    resourceAddresses.map((uri) => ({ name: uri, uri, mimeType: "application/json" })),
  );

  const schemaOf = (name) => expectedTools.find((tool) => tool.name === name).inputSchema;
  for (const [uri, tool] of [
    ["velmora://schemas/jobs-v1", "velmora_jobs_start"],
    ["velmora://schemas/preset-summary-v1", "velmora_preset_validate"],
  ]) {
    const { contents } = await client.readResource({ uri });
    assert.equal(contents.length, 1);
    assert.equal(contents[0].uri, uri);
    assert.equal(contents[0].mimeType, "application/json");
    assert.deepEqual(JSON.parse(contents[0].text), schemaOf(tool));
  }

  const capabilities = await client.callTool({ name: "velmora_capabilities_get", arguments: {} });
  assert.equal(capabilities.isError, false);
  const descriptor = textOf(capabilities);
  assert.equal(descriptor.activeCompatibilityProfile, "none");
  assert.deepEqual(descriptor.adapterProtocolVersions, ["2025-06-18", "2025-11-25"]);

  await assert.rejects(
    client.callTool({ name: "velmora_jobs_get", arguments: { jobId: 42 } }),
    (error) => error instanceof McpError && error.code === -32602,
  );

  await stopOwner(ownerProcess);
  const down = await client.callTool({ name: "velmora_capabilities_get", arguments: {} });
  assert.equal(down.isError, true);
  assert.equal(textOf(down).code, "APP_NOT_RUNNING");

  console.log("interop: all checks passed");
} finally {
  await client.close().catch(() => {});
  if (ownerProcess) await stopOwner(ownerProcess);
  fs.rmSync(root, { recursive: true, force: true });
}
