import { callsOf, fakeShell } from "./settings-fake-shell.js";
import { describe, expect, test } from "vitest";
import { checkRemote, checkRequest, loadRemoteNames, probeSummary, remoteFolder, remoteKinds, remoteSuggestions, sameRequest } from "../src/chat/remote.js";

describe("the remote folder dialog", () => {
  test("WSL is offered only when there are distributions", () => {
    expect(remoteKinds([]).map((k) => k.value)).toEqual(["ssh", "docker"]);
    expect(remoteKinds(["Ubuntu"]).map((k) => k.value)).toEqual(["ssh", "docker", "wsl"]);
  });

  test.each([
    ["", ["velmo-test", "web", "Build-Box"]],
    ["b", ["web", "Build-Box"]],
    ["BOX", ["Build-Box"]],
    [" web ", []],
    ["zzz", []],
  ])("suggestions while %j is typed", (typed, shown) => {
    expect(remoteSuggestions(["velmo-test", "web", "Build-Box"], typed)).toEqual(shown);
  });

  test.each([
    [{ system: "Linux 6.1", git: true, rg: true }, "Linux 6.1 · git · rg"],
    [{ system: "Linux 6.1", git: false, rg: true }, "Linux 6.1 · rg"],
    [{ system: "", git: "yes" }, "unknown"],
  ])("the probe %j reads %j", (probe, text) => {
    expect(probeSummary(probe)).toBe(text);
  });

  test("an answer counts for the fields it was asked about, blanks around them aside", () => {
    const asked = checkRequest("ssh", " velmo-test", "/srv ");
    expect(sameRequest(asked, checkRequest("ssh", "velmo-test ", " /srv"))).toBe(true);
    expect(sameRequest(asked, checkRequest("docker", "velmo-test", "/srv"))).toBe(false);
    expect(sameRequest(asked, checkRequest("ssh", "velmo-test", "/srv/app"))).toBe(false);
    expect(sameRequest(asked, null)).toBe(false);
  });

  test("each kind's names come from its own command; trouble gives none", async () => {
    fakeShell({ ssh_hosts: () => ["a", 5, "", "b"], docker_containers: () => ({ names: ["web"] }), wsl_distros: () => { throw "нет wsl"; } });
    expect(await loadRemoteNames("ssh")).toEqual(["a", "b"]);
    expect(await loadRemoteNames("docker")).toEqual([]);
    expect(await loadRemoteNames("wsl")).toEqual([]);
    expect(callsOf("docker_containers")).toEqual([{}]);
  });

  test("a check gives the address to store, the back end's message, or a failure for an answer without one", async () => {
    const request = checkRequest("ssh", "velmo-test", "/srv");
    const probe = { path: "/srv", home: "/home/u", system: "Linux 6.1", git: true, rg: false };
    fakeShell({ remote_check: () => ({ url: "ssh://velmo-test/srv", probe }) });
    expect(await checkRemote(request)).toEqual({ request, url: "ssh://velmo-test/srv", probe });
    expect(callsOf("remote_check")).toEqual([{ kind: "ssh", target: "velmo-test", path: "/srv" }]);

    fakeShell({ remote_check: () => { throw "сервер velmo-test: нет папки /srv"; } });
    expect(await checkRemote(request)).toEqual({ request, error: "сервер velmo-test: нет папки /srv" });

    fakeShell({ remote_check: () => ({ probe }) });
    const answer = await checkRemote(request);
    expect(answer.url).toBeUndefined();
    expect(answer.error).toBeTruthy();
  });
});

describe("a chat's remote folder in the header", () => {
  test.each([
    ["ssh://user@127.0.0.1:2222/home/user/proj", { kind: "ssh", target: "user@127.0.0.1:2222", path: "/home/user/proj" }],
    ["ssh://[::1]:22/", { kind: "ssh", target: "[::1]:22", path: "/" }],
    ["docker://web/app", { kind: "docker", target: "web", path: "/app" }],
    ["wsl://Ubuntu", { kind: "wsl", target: "Ubuntu", path: "/" }],
    ["/home/user/proj", null],
    ["ssh:///srv", null],
    ["sftp://host/srv", null],
    ["", null],
    [undefined, null],
  ])("%j", (cwd, place) => {
    expect(remoteFolder(cwd)).toEqual(place);
  });
});
