// Debian's dovecot and radicale for the browser suites: dovecot inside the test's own network and
// mount namespace (tests/support/own_netns_tls), where 993 is free and the run's CA is trusted;
// radicale on an ephemeral port of 127.0.0.1.
import { execFileSync, spawn } from "node:child_process";
import { chmod, chown, mkdir, mkdtemp, realpath, rm, stat, writeFile } from "node:fs/promises";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { reportedPort } from "./node_process.mjs";
import { goTo } from "./settings_page.mjs";

export const MAIL_USER = "maya";
export const MAIL_PASSWORD = "maya-mail-pass";

const accepts = (port) =>
  new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port }, () => (socket.destroy(), resolve(true)));
    socket.on("error", () => resolve(false));
  });

// Waits until `port` takes connections; a server that ends first fails the wait.
async function listening(child, port, what, log) {
  let ended = null;
  child.on("exit", (code) => (ended = code));
  for (const deadline = Date.now() + 60000; Date.now() < deadline; ) {
    if (await accepts(port)) return;
    if (ended !== null) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`${what} did not listen: ${log()}`);
}

const stopped = (child) =>
  new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once("exit", resolve);
    child.kill("SIGTERM");
  });

function userIds(name) {
  const line = execFileSync("getent", ["passwd", name], { encoding: "utf8" }).split(":");
  return { uid: Number(line[2]), gid: Number(line[3]) };
}

// A folder that users other than the test's may enter and read, for a server that drops to users
// of its own: under the temporary folder when everyone may pass through each folder of its path,
// else under /tmp, since a private TMPDIR (mode 0700) keeps such a server out of everything below.
async function openToOthers(prefix) {
  let passable = true;
  for (let at = await realpath(tmpdir()); passable; at = dirname(at)) {
    passable = ((await stat(at)).mode & 0o001) !== 0;
    if (at === dirname(at)) break;
  }
  const dir = await mkdtemp(join(passable ? tmpdir() : "/tmp", prefix));
  await chmod(dir, 0o755);
  return dir;
}

// `extra` is added to the configuration (the oauth2 passdb, for one).
export async function startDovecot({ extra = "" } = {}) {
  const tls = process.env.QLM_TEST_TLS_DIR;
  if (!tls) throw new Error("QLM_TEST_TLS_DIR is not set: run the suite through tests/support/own_netns_tls");
  const mail = userIds("dovecot");
  // dovecot's own users read its configuration and mail below it.
  const dir = await openToOthers("qlm-e2e-dovecot-");
  for (const sub of ["mail", "home"]) {
    await mkdir(join(dir, sub));
    await chown(join(dir, sub), mail.uid, mail.gid);
  }
  await writeFile(join(dir, "passwd"), `${MAIL_USER}:{PLAIN}${MAIL_PASSWORD}\n`);
  const conf = join(dir, "dovecot.conf");
  await writeFile(
    conf,
    [
      "protocols = imap", "listen = 127.0.0.1",
      `base_dir = ${join(dir, "run")}`, `state_dir = ${join(dir, "state")}`, `log_path = ${join(dir, "dovecot.log")}`,
      "ssl = required", `ssl_cert = <${join(tls, "localhost.pem")}`, `ssl_key = <${join(tls, "localhost.key")}`,
      "auth_mechanisms = plain login xoauth2",
      "default_internal_user = dovecot", "default_internal_group = dovecot", "default_login_user = dovenull",
      `first_valid_uid = ${mail.uid}`, `mail_location = maildir:${join(dir, "mail")}/%u`, "mail_uid = dovecot", "mail_gid = dovecot",
      "passdb {", "  driver = passwd-file", `  args = scheme=PLAIN username_format=%u ${join(dir, "passwd")}`, "}",
      "userdb {", "  driver = static", `  args = uid=dovecot gid=dovecot home=${join(dir, "home")}/%u`, "}",
      "service imap-login {", "  inet_listener imap {", "    port = 0", "  }", "  inet_listener imaps {", "    port = 993", "    ssl = yes", "  }", "}",
      extra, "",
    ].join("\n"),
  );
  const child = spawn("dovecot", ["-F", "-c", conf], { stdio: "ignore" });
  const log = () => {
    try {
      return execFileSync("cat", [join(dir, "dovecot.log")], { encoding: "utf8" });
    } catch {
      return "";
    }
  };
  await listening(child, 993, "dovecot", log);
  return {
    port: 993,
    log,
    // Delivers a message into the inbox, as a mail server would.
    deliver: (message) => execFileSync("doveadm", ["-c", conf, "save", "-u", MAIL_USER, "-m", "INBOX"], { input: message }),
    stop: async () => (await stopped(child), await rm(dir, { recursive: true, force: true })),
  };
}

// A radicale whose user has one calendar, at `url`.
export async function startRadicale({ user = "maya", password = "right" } = {}) {
  const dir = await mkdtemp(join(tmpdir(), "qlm-e2e-radicale-"));
  await writeFile(join(dir, "users"), `${user}:${password}\n`);
  // radicale picks its own port and logs it: a port picked here and let go could be taken by
  // another program before radicale bound it. Its log says where at the info level.
  await writeFile(
    join(dir, "config"),
    ["[server]", "hosts = 127.0.0.1:0", "[auth]", "type = htpasswd", `htpasswd_filename = ${join(dir, "users")}`, "htpasswd_encryption = plain",
      "[storage]", `filesystem_folder = ${join(dir, "collections")}`, "[rights]", "type = owner_only", "[logging]", "level = info", ""].join("\n"),
  );
  const child = spawn("/usr/bin/python3", ["-m", "radicale", "--config", join(dir, "config")], { stdio: ["ignore", "pipe", "pipe"] });
  const reported = reportedPort(child, /Listening on '\[127\.0\.0\.1\]:(\d+)'/, "radicale");
  const port = await reported.port;
  await listening(child, port, "radicale", reported.said);
  const url = `http://127.0.0.1:${port}/${user}/cal/`;
  const authorization = "Basic " + Buffer.from(`${user}:${password}`).toString("base64");
  const made = await fetch(url, { method: "MKCALENDAR", headers: { authorization } });
  if (made.status !== 201) throw new Error(`MKCALENDAR answered ${made.status}: ${await made.text()}`);
  return {
    url,
    // An entry of the calendar, starting at `start` (a Date) for an hour.
    async add(uid, summary, start) {
      const stamp = (d) => d.toISOString().replace(/[-:]/g, "").replace(/\.\d{3}/, "");
      const ics = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Quillmere tests//EN", "BEGIN:VEVENT", `UID:${uid}`, `DTSTAMP:${stamp(new Date())}`,
        `DTSTART:${stamp(start)}`, `DTEND:${stamp(new Date(start.getTime() + 3600000))}`, `SUMMARY:${summary}`, "END:VEVENT", "END:VCALENDAR", ""].join("\r\n");
      const put = await fetch(`${url}${uid}.ics`, { method: "PUT", headers: { authorization, "content-type": "text/calendar" }, body: ics });
      if (put.status !== 201) throw new Error(`PUT answered ${put.status}: ${await put.text()}`);
    },
    stop: async () => (await stopped(child), await rm(dir, { recursive: true, force: true })),
  };
}

// The automation form opened on Settings › Automations with "An email arrives" chosen under `name`,
// once its mail accounts are read.
export async function newMailAutomation(page, name) {
  const field = (label) => `#dlg-set-form label.field:has(.field-label:text-is("${label}")) :is(input, select, textarea)`;
  await goTo(page, "Automations");
  await page.click('#dlg-settings button:text-is("New automation")');
  await page.waitForSelector('#dlg-set-form[open][data-kind="trigger"]');
  await page.fill(field("Name"), name);
  await page.selectOption(field("Starts when"), { label: "An email arrives" });
  await page.waitForSelector(field("Email account"));
}
