// A small front on 127.0.0.1 before the fake provider (tests/support/fake_provider): it answers
// the chat's title request itself and passes every other request on, so that the fake's n-th
// reply is the agent's n-th step, whenever the title is asked.
import http from "node:http";

// An OpenAI stream of one text.
export function textStream(text) {
  const chunk = (delta, finish) => ({ id: "title", object: "chat.completion.chunk", choices: [{ index: 0, delta, finish_reason: finish }] });
  return [chunk({ role: "assistant", content: text }, null), chunk({}, "stop")].map((c) => `data: ${JSON.stringify(c)}\n\n`).join("") + "data: [DONE]\n\n";
}

// The front: title requests answered with `title`, everything else passed on to `target` as it
// comes. Resolves with the listening server.
export function startFront(target, title) {
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const body = Buffer.concat(chunks);
      if (request.method === "POST" && body.includes("Название чата:")) {
        response.writeHead(200, { "content-type": "text/event-stream", connection: "close" });
        response.end(textStream(title));
        return;
      }
      const onward = http.request(`${target}${request.url}`, { method: request.method, headers: { ...request.headers, host: new URL(target).host } }, (answer) => {
        response.writeHead(answer.statusCode, answer.headers);
        answer.pipe(response);
      });
      onward.on("error", (error) => {
        response.writeHead(502);
        response.end(String(error));
      });
      onward.end(body);
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}
