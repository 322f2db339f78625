// The node 20 side of bench/streaming_bench.cpp: the same event stream read the way most LLM clients
// read it (fetch, eventsource-parser, JSON.parse, string concatenation). Prints "ms <best of 3>".
//
//   node stream_bench.mjs memory <file>   the bytes already in memory, fed in 64 KiB pieces
//   node stream_bench.mjs https <url>     fetched over HTTPS (NODE_EXTRA_CA_CERTS names the authority)
//
// A third argument sets how many runs to take the best of (3 by default).
//
// eventsource-parser is loaded from GLOSSWEAVE_BENCH_NODE_MODULES (scripts/bench.sh installs it there,
// outside the repository).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const modules = process.env.GLOSSWEAVE_BENCH_NODE_MODULES;
const { createParser } = createRequire(join(modules, 'package.json'))('eventsource-parser');

function reader() {
  let text = '';
  let done = false;
  const parser = createParser({
    onEvent(event) {
      if (event.data.trim() === '[DONE]') {
        done = true;
        return;
      }
      const chunk = JSON.parse(event.data);
      const content = chunk.choices?.[0]?.delta?.content;
      if (typeof content === 'string') text += content;
    },
  });
  return { feed: (piece) => parser.feed(piece), result: () => ({ text, done }) };
}

async function memory(file) {
  const bytes = readFileSync(file);
  const start = performance.now();
  const decoder = new TextDecoder();
  const r = reader();
  for (let offset = 0; offset < bytes.length; offset += 65536) {
    r.feed(decoder.decode(bytes.subarray(offset, offset + 65536), { stream: true }));
  }
  const { text, done } = r.result();
  if (!done || text.length === 0) throw new Error('stream incomplete');
  return performance.now() - start;
}

async function https(url) {
  const start = performance.now();
  const response = await fetch(url);
  const r = reader();
  const decoder = new TextDecoder();
  for await (const piece of response.body) r.feed(decoder.decode(piece, { stream: true }));
  const { text, done } = r.result();
  if (!done || text.length === 0) throw new Error('stream incomplete');
  return performance.now() - start;
}

const [mode, argument, runs = '3'] = process.argv.slice(2);
const run = mode === 'memory' ? memory : https;
let best = Infinity;
for (let i = 0; i < Number(runs); i++) best = Math.min(best, await run(argument));
console.log(`ms ${best.toFixed(1)}`);
