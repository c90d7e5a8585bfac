// The same session shape as VelmoraMCP: seven tools with input schemas, tools/call answered
// with one text item. Answers are canned; nothing is relayed.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const names = [
  "velmora_capabilities_get", "velmora_assets_list", "velmora_media_inspect",
  "velmora_preset_validate", "velmora_jobs_start", "velmora_jobs_get", "velmora_jobs_cancel",
];
const schema = { type: "object", properties: {}, required: [], additionalProperties: false };

const server = new Server({ name: "Reference", version: "1" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: names.map((name) => ({ name, description: `Reference operation: ${name}.`, inputSchema: schema })),
}));
server.setRequestHandler(CallToolRequestSchema, async (request) => ({
  content: [{ type: "text", text: JSON.stringify({ apiVersion: 1, method: request.params.name, ownerEpoch: "epoch-1" }) }],
  isError: false,
}));
await server.connect(new StdioServerTransport());
