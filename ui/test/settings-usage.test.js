import { describe, expect, test } from "vitest";
import { countText } from "../src/shared/plural.js";
import { answerForms, dayBars, formatTokens, tokensText } from "../src/settings/usage.js";

const at = (text) => Date.parse(text);

describe("the day bars", () => {
  test("a short period has one bar per UTC day up to today, days without replies included", () => {
    const days = [
      { key: "2024-03-05", answers: 2, input: 100, output: 300 },
      { key: "2024-03-07", answers: 1, input: 50, output: 150 },
    ];
    // Just before midnight UTC: today is still the 7th.
    const bars = dayBars(days, 7, at("2024-03-07T23:59:59Z"));
    expect(bars.map((bar) => bar.key)).toEqual([
      "2024-03-01",
      "2024-03-02",
      "2024-03-03",
      "2024-03-04",
      "2024-03-05",
      "2024-03-06",
      "2024-03-07",
    ]);
    expect(bars.map((bar) => bar.tokens)).toEqual([0, 0, 0, 0, 400, 0, 200]);
    expect(bars.map((bar) => bar.share)).toEqual([0, 0, 0, 0, 1, 0, 0.5]);
    expect(bars[4].answers).toBe(2);
  });

  test("the whole time starts at the first day with replies, and shows at least a week", () => {
    const now = at("2024-03-07T10:00:00Z");
    const since = dayBars([{ key: "2024-02-20", answers: 1, input: 1, output: 1 }], 365, now);
    expect(since[0].key).toBe("2024-02-20");
    expect(since.at(-1).key).toBe("2024-03-07");
    expect(dayBars([{ key: "2024-03-06", answers: 1, input: 1, output: 0 }], 365, now)).toHaveLength(7);
    expect(dayBars([], 365, now)).toHaveLength(7);
  });

  test("a reply on the period's partial first day gets its bar", () => {
    const days = [{ key: "2024-02-29", answers: 1, input: 10, output: 10 }];
    const bars = dayBars(days, 7, at("2024-03-07T10:00:00Z"));
    expect(bars).toHaveLength(8);
    expect(bars[0]).toMatchObject({ key: "2024-02-29", tokens: 20 });
  });

  test("a month crosses the month's end", () => {
    const bars = dayBars([], 30, at("2024-03-01T00:00:00Z"));
    expect(bars).toHaveLength(30);
    expect(bars[0].key).toBe("2024-02-01");
    expect(bars.some((bar) => bar.key === "2024-02-29")).toBe(true);
  });
});

test.each([
  [0, "0"],
  [950, "950"],
  [9999, "9999"],
  [12345, "12,3 тыс."],
  [40000, "40 тыс."],
  [4_500_000, "4,5 млн"],
  [2_000_000_000, "2 млрд"],
  [undefined, "0"],
])("formatTokens(%s) is %s", (count, text) => {
  expect(formatTokens(count)).toBe(text);
});

test.each([
  [0, "0 ответов"],
  [1, "1 ответ"],
  [2, "2 ответа"],
  [3, "3 ответа"],
  [4, "4 ответа"],
  [5, "5 ответов"],
  [11, "11 ответов"],
  [12, "12 ответов"],
  [14, "14 ответов"],
  [21, "21 ответ"],
  [22, "22 ответа"],
  [25, "25 ответов"],
  [101, "101 ответ"],
  [111, "111 ответов"],
  [1012, "1012 ответов"],
  [1023, "1023 ответа"],
])("countText(%s) is %s", (count, text) => {
  expect(countText(count, answerForms)).toBe(text);
});

test.each([
  [1, "1 токен"],
  [3, "3 токена"],
  [11, "11 токенов"],
  [9991, "9991 токен"],
  [12345, "12,3 тыс. токенов"],
  [21_000, "21 тыс. токенов"],
  [2_000_000, "2 млн токенов"],
])("tokensText(%s) is %s", (count, text) => {
  expect(tokensText(count)).toBe(text);
});
