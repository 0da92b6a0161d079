// The model a chat uses: the chat's own once it has one, else the `model` preference
// ("providerId:modelId") when that model is offered, else the first model offered.
import { splitModelKey } from "../shared/models.js";

function offered(groups, providerId, model) {
  return groups.some((group) => group.providerId === providerId && group.models.some((m) => m.id === model));
}

export function selectModel(groups, chat, preference) {
  if (chat && chat.providerId && chat.model) return { providerId: chat.providerId, model: chat.model };
  const preferred = splitModelKey(preference);
  if (preferred && offered(groups, preferred.providerId, preferred.model)) return preferred;
  const first = groups.find((group) => group.models.length > 0);
  return first ? { providerId: first.providerId, model: first.models[0].id } : null;
}

// The name shown for a model: the offered model's name, else its id.
export function modelName(groups, selection) {
  if (!selection) return "";
  const group = groups.find((g) => g.providerId === selection.providerId);
  const model = group && group.models.find((m) => m.id === selection.model);
  return model ? model.name : selection.model;
}
