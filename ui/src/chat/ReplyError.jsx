// What a reply's trouble says to the user: its error with the way out when there is one, and the
// note beside the stop button while the provider stays silent.
import { errorText } from "../shared/api.js";
import { navigate } from "../shared/router.js";
import { replyWayOut } from "./wayOut.js";
import "./errors.css";

export function ReplyWaiting() {
  return (
    <span class="reply-waiting" data-test="reply-waiting" role="status">
      Провайдер пока не ответил…
    </span>
  );
}

export function ReplyError({ error, providerId }) {
  const text = error ? errorText(error) : "Ошибка ответа";
  const way = replyWayOut(error, providerId);
  return (
    <div class="message-error" data-test="reply-error">
      {text}
      {way && (
        <>
          {" "}
          <a
            href={way.route}
            class="message-error-way"
            data-test="error-way-out"
            onClick={(event) => {
              event.preventDefault();
              navigate(way.route);
            }}
          >
            {way.label}
          </a>
        </>
      )}
    </div>
  );
}
