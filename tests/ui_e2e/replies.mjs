// What mock-llm answers in the WebDriver tests, and the rules that choose the answer.
import { chatRule, modelsRule } from "./harness.mjs";

export const providerKey = "sk-e2e-0123456789abcdef";
export const models = ["e2e-model", "e2e-fast"];

export const question = "Реши уравнение x^2 - 5x + 6 = 0 и покажи код";
// Reasoning, a formula and a code block; "дискриминант" is the word the search looks for.
export const answer = [
  "<think>Нужно найти корни квадратного уравнения через дискриминант: b² − 4ac = 1.</think>",
  "Корни находятся по формуле $$x = \\frac{-b \\pm \\sqrt{b^2 - 4ac}}{2a}$$ и равны 2 и 3.\n\n",
  "```python\nimport math\n\ndef roots(a, b, c):\n    d = math.sqrt(b * b - 4 * a * c)\n",
  "    return (-b - d) / (2 * a), (-b + d) / (2 * a)\n\nprint(roots(1, -5, 6))\n```\n\n",
  "Проверка: дискриминант равен единице, поэтому корней два.",
].join("");
export const title = "Квадратное уравнение на Python";

export const longQuestion = "Напиши длинный рассказ про маяк";
export const longAnswer = Array.from(
  { length: 60 },
  (_, i) => `Абзац ${i + 1}. Смотритель маяка зажигал огонь каждый вечер и записывал погоду в журнал.\n\n`,
).join("");

export const filesQuestion = "Что в этих файлах?";
export const filesAnswer = "В файлах заметка и маленькая картинка.";

export const quickQuestion = "Сколько будет 2+2?";
export const quickAnswer = "Будет **4**.";

// The last rule that matches a request answers it.
export function roadRules() {
  const lastText = (text) => `contains(to_string(body.messages[-1].content), '${text}')`;
  return [
    { path: "^/v1/models$", method: "GET", response: { status: 401, content: '{"error":{"message":"Invalid API key"}}' } },
    { ...modelsRule(models), match: `headers.authorization == 'Bearer ${providerKey}'` },
    chatRule("@", filesAnswer),
    chatRule(lastText("уравнение"), answer),
    chatRule(lastText("маяк"), longAnswer),
    chatRule(lastText("2+2"), quickAnswer),
    // The title requests of the chats' first messages.
    chatRule(lastText("Название чата:"), "Вопрос о файлах"),
    chatRule(`${lastText("Название чата:")} && ${lastText("2+2")}`, "Простой пример на сложение"),
    chatRule(`${lastText("Название чата:")} && ${lastText("уравнение")}`, title),
  ];
}

export const firstQuestion = "Покажи формулу, код и таблицу";
export const firstAnswer =
  "Формула: $$E = mc^2$$\n\n```js\nconst e = m * c * c;\n```\n\n| m | E |\n|---|---|\n| 1 | c² |\n\nВСЁ";

// A reply of about `size` bytes (UTF-8) of mixed Markdown: headings, paragraphs, lists, code,
// formulas, a table; it ends with `lastWord`.
export const lastWord = "КОНЕЦОТВЕТА";
export function bigReply(size = 50 * 1024) {
  const sections = [];
  let bytes = 0;
  for (let i = 1; bytes < size - 400; i += 1) {
    const section = [
      `## Раздел ${i}: заметки о маяке\n\n`,
      `Смотритель маяка записывал погоду каждый вечер. В ${i}-й день ветер дул с севера, а волны `,
      `поднимались выше обычного; он проверял линзу, фитиль и запас масла.\n\n`,
      `- пункт первый: уровень масла ${i * 3} л\n- пункт второй: давление $p = ${i}\\,\\text{кПа}$\n- пункт третий\n\n`,
      "```js\n",
      `function light${i}(level) {\n  return level > ${i} ? "горит" : "гаснет";\n}\n`,
      "```\n\n",
      `| день | ветер | волна |\n|---|---|---|\n| ${i} | север | ${i % 5} м |\n\n`,
      `Формула дня: $$E_{${i}} = m c^2 + ${i}$$\n\n`,
    ].join("");
    sections.push(section);
    bytes += Buffer.byteLength(section);
  }
  sections.push(`Последнее слово: ${lastWord}`);
  return sections.join("");
}
