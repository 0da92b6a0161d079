// The way out of a reply's error: a provider that refused the key or access, or that cannot be
// reached, is fixed in its own settings. The service's own models ("velmo") word their errors
// themselves (the sign-in) and get no link. Plain functions: no page.
import { settingsRoute } from "../shared/router.js";

// The status sentences of a refused request (401, 403), and the transport sentences of a provider
// that cannot be reached (no connection, no answer within the connection's time, another link
// failure); the attempts suffix may follow.
const refused = /^Провайдер ответил ошибкой (401|403)(\D|$)/;
const unreachable = /^(Нет связи с |Ошибка связи с |\S+ не ответил вовремя)/;

export const providerSettingsLabel = "Открыть настройки провайдера";

// {label, route} for the error of a reply from `providerId`, or null.
export function replyWayOut(error, providerId) {
  if (typeof error !== "string" || typeof providerId !== "string" || !providerId || providerId === "velmo") return null;
  if (!refused.test(error) && !unreachable.test(error)) return null;
  return { label: providerSettingsLabel, route: settingsRoute("providers", providerId) };
}
