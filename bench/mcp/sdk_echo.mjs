// The MCP SDK's own client making "echo" calls, for bench/mcp_bench.cpp to time beside ours.
// Usage: node sdk_echo.mjs NODE_MODULES stdio SERVER_PROGRAM
// Connects to server-everything, prints "ready", then for each line "COUNT IN_FLIGHT" on standard
// input makes COUNT calls, IN_FLIGHT at a time, and prints "done".
import { join } from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';

const [modules, kind, target] = process.argv.slice(2);
const sdk = (path) => import(pathToFileURL(join(modules, '@modelcontextprotocol/sdk/dist/esm', path)).href);

const { Client } = await sdk('client/index.js');
let transport;
if (kind === 'stdio') {
  const { StdioClientTransport } = await sdk('client/stdio.js');
  transport = new StdioClientTransport({ command: process.execPath, args: [target, 'stdio'], env: process.env, stderr: 'ignore' });
} else {
  const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
  transport = new StreamableHTTPClientTransport(new URL(target));
}
const client = new Client({ name: 'velmo-bench', version: '1.0' });
await client.connect(transport);

async function echo() {
  const result = await client.callTool({ name: 'echo', arguments: { message: 'hi' } });
  if (result.content[0].text !== 'Echo: hi') throw new Error(`unexpected reply ${JSON.stringify(result)}`);
}

process.stdout.write('ready\n');
for await (const line of readline.createInterface({ input: process.stdin })) {
  const [count, inFlight] = line.split(' ').map(Number);
  let started = 0;
  const worker = async () => {
    while (started < count) {
      started++;
      await echo();
    }
  };
  await Promise.all(Array.from({ length: inFlight }, worker));
  process.stdout.write('done\n');
}
await client.close();
