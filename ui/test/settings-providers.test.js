import { describe, expect, test } from "vitest";
import {
  formFromProvider,
  initialChoice,
  keyNeededAgain,
  modelsQuery,
  saveBlock,
  saveRequest,
  storedRecord,
} from "../src/settings/providerForm.js";

const stored = {
  id: "p1",
  template: "preset-a",
  name: "Мой сервер",
  format: "anthropic",
  baseUrl: "https://llm.example/api",
  enabled: true,
  models: [{ id: "b", name: null, vision: false, reasoning: true }],
  keyUrl: "https://llm.example/keys",
  hasKey: true,
  keyHint: "…abcd",
};

const found = [
  { id: "a", name: "Модель A", vision: true, reasoning: false },
  { id: "b", name: null, vision: false, reasoning: true },
  { id: "c", vision: false, reasoning: false },
];

describe("the models check", () => {
  test.each([
    ["a new provider sends the typed key", null, { apiKey: " sk-new " }, { apiKey: "sk-new" }],
    ["a new provider without a key sends none", null, {}, {}],
    ["a stored provider uses its stored key through the id", stored, {}, { id: "p1" }],
    ["a key typed now wins over the stored one", stored, { apiKey: "sk-typed" }, { apiKey: "sk-typed" }],
    ["a key marked for removal is not used", stored, { removeKey: true }, {}],
  ])("%s", (_, provider, change, expected) => {
    const form = { ...formFromProvider(provider), baseUrl: " https://llm.example/api ", ...change };
    expect(modelsQuery(form)).toEqual({ format: form.format, baseUrl: "https://llm.example/api", ...expected });
  });
});

describe("a stored key and a new address", () => {
  test.each([
    ["another host", stored, { baseUrl: "https://other.example/api" }, true],
    ["another port", stored, { baseUrl: "https://llm.example:8443/api" }, true],
    ["another scheme", stored, { baseUrl: "http://llm.example/api" }, true],
    ["another path on the same server", stored, { baseUrl: " https://LLM.example:443/v2 " }, false],
    ["a new key typed", stored, { baseUrl: "https://other.example/api", apiKey: "sk-new" }, false],
    ["the key removed", stored, { baseUrl: "https://other.example/api", removeKey: true }, false],
    ["an address not finished yet", stored, { baseUrl: "https://" }, false],
    ["no key stored", { ...stored, hasKey: false }, { baseUrl: "https://other.example/api" }, false],
    ["a new provider", null, { baseUrl: "https://other.example/api" }, false],
  ])("%s", (_, provider, change, needed) => {
    expect(keyNeededAgain(provider, { ...formFromProvider(provider), ...change })).toBe(needed);
  });
});

describe("the models that start chosen", () => {
  test.each([
    ["a provider without chosen models: all", [], ["a", "b", "c"]],
    ["the ones chosen before that are still listed", [{ id: "b" }, { id: "gone" }], ["b"]],
    ["none of the chosen ones listed any more: all", [{ id: "gone" }], ["a", "b", "c"]],
  ])("%s", (_, before, expected) => {
    expect([...initialChoice(found, before)]).toEqual(expected);
  });
});

describe("saving", () => {
  test.each([
    ["a typed key replaces the stored one", { apiKey: "  sk-new\n" }, "sk-new"],
    ["an untouched key field keeps the stored key", { apiKey: "   " }, undefined],
    ["a removal sends the empty key", { removeKey: true }, ""],
  ])("%s", (_, change, apiKey) => {
    const request = saveRequest(stored, { ...formFromProvider(stored), ...change }, found, new Set(["a"]));
    expect(request.apiKey).toBe(apiKey);
    expect("apiKey" in request).toBe(apiKey !== undefined);
  });

  test("the record keeps what the form does not show and takes only the chosen models", () => {
    const form = { ...formFromProvider(stored), name: "  Другое имя ", enabled: false };
    const { provider } = saveRequest(stored, form, found, new Set(["c", "a"]));
    expect(provider).toEqual({
      id: "p1",
      template: "preset-a",
      name: "Другое имя",
      format: "anthropic",
      baseUrl: "https://llm.example/api",
      enabled: false,
      models: [
        { id: "a", name: "Модель A", vision: true, reasoning: false },
        { id: "c", name: null, vision: false, reasoning: false },
      ],
      keyUrl: "https://llm.example/keys",
    });
  });

  test("a new provider leaves its id to the back end", () => {
    const form = { ...formFromProvider(null), name: "Новый", baseUrl: "https://x.example/v1" };
    const { provider } = saveRequest(null, form, [], new Set());
    expect(provider).toMatchObject({ id: "", template: null, keyUrl: null, format: "openai", models: [] });
  });

  test("the enabled switch saves the stored record without the key's hint", () => {
    const record = storedRecord(stored, { enabled: false });
    expect(record).not.toHaveProperty("hasKey");
    expect(record).not.toHaveProperty("keyHint");
    expect(record).toMatchObject({ id: "p1", enabled: false, models: stored.models });
  });
});

describe("what keeps Save from saving", () => {
  const models = [{ id: "a" }, { id: "b" }];
  const ready = { form: { name: "Сервер" }, failed: "", models, chosen: new Set(["a"]), asking: false, newAddress: false };
  test.each([
    ["a name and a chosen model", {}, null],
    ["no name", { form: { name: "  " } }, "name"],
    ["a stored key for another address", { newAddress: true }, "address"],
    ["the last check failed", { failed: "ключ не подошёл (401)" }, "check"],
    ["a failed check wins over the question", { failed: "нет связи", chosen: new Set() }, "check"],
    ["no model chosen: asks first", { chosen: new Set() }, "ask"],
    ["no model found at all: asks first", { models: [], chosen: new Set() }, "ask"],
    ["a chosen id no longer in the list counts as none", { chosen: new Set(["gone"]) }, "ask"],
    ["no model chosen, asked already: saves", { chosen: new Set(), asking: true }, null],
  ])("%s", (_, change, expected) => {
    expect(saveBlock({ ...ready, ...change })).toBe(expected);
  });
});
