// Checks the Kubernetes example as a cluster would take it:
//   - every object is a valid Kubernetes object: kubernetes-models' validate()
//     (types, formats, required fields) and, as the API server's strict field
//     validation does, no field the object's type lacks (the objects typed
//     against the same models by the TypeScript compiler);
//   - the Pod passes Pod Security "restricted" (its "baseline" rules included)
//     field by field, for every container, init and ephemeral ones too, and
//     runs every container with a read-only root file system; mutated copies
//     of the Pod show that each rule is enforced;
//   - the processor is a native sidecar with its resources, probes above the
//     health command's own 5 s, a named metrics port that the PodMonitor
//     scrapes; Envoy drains through its admin socket before the processor
//     stops, within the grace period: the preStop hook is run against a
//     stand-in admin socket.
//
// Usage: node check_example.mjs EXAMPLE.yaml   (exit 0 when it passes)
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { PodMonitor } from "@kubernetes-models/prometheus-operator/monitoring.coreos.com/v1";
import { Pod } from "kubernetes-models/v1";
import ts from "typescript";
import YAML from "yaml";

const kProcessor = "morv-auth-processor";
const kHealthTimeoutSeconds = 5;  // the health command answers or fails within it
const kProcessorStopSeconds = 10;  // the processor's graceful stop, at most
const kJob = "morv-auth-processor";  // the alert rules' and dashboard's job

const kModels = {
  "v1/Pod": { model: Pod, type: "IPod", from: "kubernetes-models/v1/Pod" },
  "monitoring.coreos.com/v1/PodMonitor": {
    model: PodMonitor,
    type: "IPodMonitor",
    from: "@kubernetes-models/prometheus-operator/monitoring.coreos.com/v1/PodMonitor",
  },
};

// Pod Security Standards: the volume types "restricted" allows, the sysctls,
// SELinux types and added capabilities "baseline" and "restricted" allow.
const kRestrictedVolumes = new Set(["configMap", "csi", "downwardAPI", "emptyDir", "ephemeral",
  "persistentVolumeClaim", "projected", "secret"]);
const kSafeSysctls = new Set(["kernel.shm_rmid_forced", "net.ipv4.ip_local_port_range",
  "net.ipv4.ip_unprivileged_port_start", "net.ipv4.tcp_syncookies", "net.ipv4.ping_group_range",
  "net.ipv4.ip_local_reserved_ports", "net.ipv4.tcp_keepalive_time", "net.ipv4.tcp_fin_timeout",
  "net.ipv4.tcp_keepalive_intvl", "net.ipv4.tcp_keepalive_probes"]);
const kSeLinuxTypes = new Set(["container_t", "container_init_t", "container_kvm_t",
  "container_engine_t"]);
const kSeccompTypes = new Set(["RuntimeDefault", "Localhost"]);
const kAppArmorTypes = new Set(["RuntimeDefault", "Localhost"]);

function allContainers(spec) {
  return ["initContainers", "containers", "ephemeralContainers"].flatMap(
    (list) => (spec[list] ?? []).map((c, i) => ({ c, where: `spec.${list}[${i}] (${c.name})` })));
}

function checkSeLinux(options, where, bad) {
  if (!options) return;
  if (options.type && !kSeLinuxTypes.has(options.type)) bad(where, `SELinux type ${options.type}`);
  if (options.user || options.role) bad(where, "SELinux user or role set");
}

function checkAppArmor(profile, where, bad) {
  if (profile && !kAppArmorTypes.has(profile.type)) bad(where, `AppArmor ${profile.type}`);
}

// What keeps the Pod from "restricted", plus containers whose root file
// system is writable; empty when it passes.
function restrictedViolations(pod) {
  const faults = [];
  const bad = (where, what) => faults.push(`${where}: ${what}`);
  const spec = pod.spec ?? {};
  const podSc = spec.securityContext ?? {};
  for (const field of ["hostNetwork", "hostPID", "hostIPC"]) {
    if (spec[field] === true) bad(`spec.${field}`, "a host namespace");
  }
  for (const [i, volume] of (spec.volumes ?? []).entries()) {
    for (const type of Object.keys(volume).filter((k) => k !== "name")) {
      if (!kRestrictedVolumes.has(type)) bad(`spec.volumes[${i}]`, `a ${type} volume`);
    }
  }
  if (podSc.windowsOptions?.hostProcess === true) bad("spec.securityContext", "hostProcess");
  if (podSc.runAsUser === 0) bad("spec.securityContext", "runAsUser 0");
  const podSeccomp = podSc.seccompProfile?.type;
  if (podSeccomp !== undefined && !kSeccompTypes.has(podSeccomp)) {
    bad("spec.securityContext", `seccomp ${podSeccomp}`);
  }
  checkSeLinux(podSc.seLinuxOptions, "spec.securityContext", bad);
  checkAppArmor(podSc.appArmorProfile, "spec.securityContext", bad);
  for (const sysctl of podSc.sysctls ?? []) {
    if (!kSafeSysctls.has(sysctl.name)) bad("spec.securityContext", `sysctl ${sysctl.name}`);
  }
  for (const [key, value] of Object.entries(pod.metadata?.annotations ?? {})) {
    if (key.startsWith("container.apparmor.security.beta.kubernetes.io/") &&
        value !== "runtime/default" && !value.startsWith("localhost/")) {
      bad(`metadata.annotations[${key}]`, `AppArmor ${value}`);
    }
  }
  for (const { c, where } of allContainers(spec)) {
    const sc = c.securityContext ?? {};
    if (sc.privileged === true) bad(where, "privileged");
    if (sc.windowsOptions?.hostProcess === true) bad(where, "hostProcess");
    if ((sc.procMount ?? "Default") !== "Default") bad(where, `procMount ${sc.procMount}`);
    if (sc.allowPrivilegeEscalation !== false) bad(where, "allowPrivilegeEscalation is not false");
    if ((sc.runAsNonRoot ?? podSc.runAsNonRoot) !== true) bad(where, "runAsNonRoot is not true");
    if (sc.runAsUser === 0) bad(where, "runAsUser 0");
    const seccomp = sc.seccompProfile?.type ?? podSeccomp;
    if (!kSeccompTypes.has(seccomp)) bad(where, `seccomp ${seccomp ?? "unset"}`);
    if (!(sc.capabilities?.drop ?? []).includes("ALL")) bad(where, "capabilities not dropped: ALL");
    for (const cap of sc.capabilities?.add ?? []) {
      if (cap !== "NET_BIND_SERVICE") bad(where, `capability ${cap} added`);
    }
    checkSeLinux(sc.seLinuxOptions, where, bad);
    checkAppArmor(sc.appArmorProfile, where, bad);
    for (const port of c.ports ?? []) {
      if (port.hostPort) bad(where, `hostPort ${port.hostPort}`);
    }
    if (sc.readOnlyRootFilesystem !== true) bad(where, "readOnlyRootFilesystem is not true");
  }
  return faults;
}

// A flag's value in Go-style arguments ("-name=value" or "-name", "value").
function flagValue(args, name) {
  for (const [i, arg] of args.entries()) {
    if (arg.startsWith(`${name}=`)) return arg.slice(name.length + 1);
    if (arg === name) return args[i + 1];
  }
  return undefined;
}

function mountPathOf(container, volume) {
  return (container.volumeMounts ?? []).find((m) => m.name === volume)?.mountPath;
}

// How the Pod and the PodMonitor fit together; empty when they do.
function layoutFaults(pod, monitor) {
  const faults = [];
  const spec = pod.spec;
  const processor = (spec.initContainers ?? []).find((c) => c.name === kProcessor);
  const envoy = (spec.containers ?? []).find((c) => c.name === "envoy");
  if (!processor || !envoy) return [`no init container ${kProcessor} or container envoy`];
  if (processor.restartPolicy !== "Always") faults.push("the processor is not a native sidecar");
  for (const { c, where } of allContainers(spec)) {
    for (const kind of ["requests", "limits"]) {
      for (const resource of ["cpu", "memory"]) {
        if (!c.resources?.[kind]?.[resource]) faults.push(`${where}: no ${kind}.${resource}`);
      }
    }
  }
  const args = processor.args ?? [];
  for (const probe of ["startupProbe", "readinessProbe", "livenessProbe"]) {
    const p = processor[probe];
    const command = p?.exec?.command ?? [];
    if (command[0] !== `/usr/bin/${kProcessor}` || command[1] !== "health") {
      faults.push(`the processor's ${probe} does not run its health command`);
    } else if (flagValue(command, "-uds-path") !== flagValue(args, "-uds-path")) {
      faults.push(`the processor's ${probe} asks another socket`);
    }
    if (!(p?.timeoutSeconds > kHealthTimeoutSeconds)) {
      faults.push(`the processor's ${probe} times out within the command's own ` +
        `${kHealthTimeoutSeconds} s`);
    }
  }
  const socketDir = path.dirname(flagValue(args, "-uds-path") ?? "");
  const socketVolume = (processor.volumeMounts ?? []).find((m) => m.mountPath === socketDir)?.name;
  if (!socketVolume || mountPathOf(envoy, socketVolume) !== socketDir) {
    faults.push(`Envoy does not share the processor's socket folder ${socketDir}`);
  }
  const metricsPort = (processor.ports ?? []).find((p) => p.name === "metrics");
  const address = flagValue(args, "-metrics-address") ?? "";
  if (!metricsPort || address.split(":").pop() !== String(metricsPort.containerPort)) {
    faults.push(`no port named metrics serving -metrics-address ${address}`);
  }
  const selector = monitor?.spec?.selector?.matchLabels ?? {};
  const labels = pod.metadata?.labels ?? {};
  if (!Object.keys(selector).length ||
      !Object.entries(selector).every(([k, v]) => labels[k] === v)) {
    faults.push("the PodMonitor does not select the Pod");
  }
  const endpoint = monitor?.spec?.podMetricsEndpoints?.[0] ?? {};
  if (endpoint.port !== "metrics") faults.push("the PodMonitor does not scrape the metrics port");
  const relabelings = endpoint.relabelings ?? [];
  if (!relabelings.some((r) => r.targetLabel === "job" && r.replacement === kJob)) {
    faults.push(`the PodMonitor does not label its targets job="${kJob}"`);
  }
  return faults;
}

// Diagnostics of the objects typed against the models: a field the type
// lacks is an error, as under the API server's strict field validation.
function typeFaults(docs) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const file = path.join(here, "example-objects.ts");
  const lines = [];
  for (const [i, doc] of docs.entries()) {
    const { type, from } = kModels[`${doc.apiVersion}/${doc.kind}`];
    lines.push(`import type { ${type} as T${i} } from "${from}";`);
    lines.push(`export const object${i}: T${i} = ${JSON.stringify(doc, null, 2)};`);
  }
  const source = lines.join("\n");
  const options = { strict: true, noEmit: true, skipLibCheck: true, types: [],
    module: ts.ModuleKind.ESNext, moduleResolution: ts.ModuleResolutionKind.Bundler };
  const host = ts.createCompilerHost(options);
  const { getSourceFile, fileExists, readFile } = host;
  host.getSourceFile = (name, ...rest) =>
    name === file ? ts.createSourceFile(name, source, ts.ScriptTarget.Latest)
                  : getSourceFile.call(host, name, ...rest);
  host.fileExists = (name) => name === file || fileExists.call(host, name);
  host.readFile = (name) => (name === file ? source : readFile.call(host, name));
  const program = ts.createProgram([file], options, host);
  return ts.getPreEmitDiagnostics(program).map((d) => {
    const line = d.file ? d.file.getLineAndCharacterOfPosition(d.start).line : -1;
    return `${line >= 0 ? source.split("\n")[line].trim() + ": " : ""}` +
      ts.flattenDiagnosticMessageText(d.messageText, " ");
  });
}

// Runs Envoy's preStop hook with the admin socket moved to a stand-in that
// answers 200 and records the request, and `sleep` replaced by a recorder.
// Returns the request line and the seconds the hook slept.
async function runPreStop(envoy) {
  const adminConfig = YAML.parse(flagValue(envoy.args ?? [], "--config-yaml") ?? "{}");
  const adminSocket = adminConfig?.admin?.address?.pipe?.path;
  const command = envoy.lifecycle?.preStop?.exec?.command;
  if (!adminSocket || !command) throw new Error("Envoy has no admin socket or no preStop command");
  if (mountPathOf(envoy, (envoy.volumeMounts ?? []).find(
      (m) => m.mountPath === path.dirname(adminSocket))?.name) !== path.dirname(adminSocket)) {
    throw new Error(`the admin socket's folder ${path.dirname(adminSocket)} is no volume`);
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "morv-k8s-"));
  try {
    const socket = path.join(work, "admin.sock");
    const slept = path.join(work, "slept");
    fs.mkdirSync(path.join(work, "bin"));
    fs.writeFileSync(path.join(work, "bin", "sleep"), `#!/bin/sh\necho "$@" >>'${slept}'\n`,
      { mode: 0o755 });
    let request = "";
    const server = net.createServer((conn) => {
      conn.on("data", (chunk) => {
        request += chunk;
        if (request.includes("\r\n\r\n")) {
          conn.end("HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 3\r\n\r\nOK\n");
        }
      });
    });
    await new Promise((resolve) => server.listen(socket, resolve));
    const args = command.slice(1).map((arg) => arg.split(adminSocket).join(socket));
    const code = await new Promise((resolve) => {
      const hook = spawn(command[0], args, {
        stdio: ["ignore", "inherit", "inherit"],
        env: { PATH: `${path.join(work, "bin")}:/usr/bin:/bin` },
        timeout: 30000,
      });
      hook.on("exit", resolve);
    });
    server.close();
    if (code !== 0) throw new Error(`the preStop hook exited ${code}`);
    const sleeps = fs.existsSync(slept) ? fs.readFileSync(slept, "utf8").trim().split(/\s+/) : [];
    if (!/\r\nhost: \S+\r\n/i.test(request)) throw new Error("the drain request has no Host");
    return { requestLine: request.split("\r\n")[0], sleepSeconds: sleeps.map(Number) };
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// Mutated copies of the Pod, one fault each, that the rules must catch:
// mutate(spec, envoy, sidecar) on a copy of the Pod's spec.
const kMutations = [
  ["privileged Envoy", (s, envoy) => { envoy.securityContext.privileged = true; }],
  ["Envoy may escalate", (s, envoy) => { delete envoy.securityContext.allowPrivilegeEscalation; }],
  ["Envoy keeps capabilities", (s, envoy) => { envoy.securityContext.capabilities.drop = []; }],
  ["Envoy adds NET_ADMIN", (s, envoy) => {
    envoy.securityContext.capabilities.add = ["NET_ADMIN"];
  }],
  ["Envoy runs as root", (s, envoy) => { envoy.securityContext.runAsUser = 0; }],
  ["unmasked /proc", (s, envoy) => { envoy.securityContext.procMount = "Unmasked"; }],
  ["sidecar runAsNonRoot false", (s, e, sidecar) => {
    sidecar.securityContext.runAsNonRoot = false;
  }],
  ["sidecar unconfined", (s, e, sidecar) => {
    sidecar.securityContext.seccompProfile = { type: "Unconfined" };
  }],
  ["sidecar writes its root", (s, e, sidecar) => {
    delete sidecar.securityContext.readOnlyRootFilesystem;
  }],
  ["a host port", (s, e, sidecar) => {
    sidecar.ports = [{ containerPort: 9464, hostPort: 9464 }];
  }],
  ["no seccomp anywhere", (s) => {
    delete s.securityContext.seccompProfile;
    for (const { c } of allContainers(s)) delete c.securityContext.seccompProfile;
  }],
  ["an ephemeral debug container", (s) => {
    s.ephemeralContainers = [{ name: "debug", image: "busybox" }];
  }],
  ["host network", (s) => { s.hostNetwork = true; }],
  ["a hostPath volume", (s) => { s.volumes.push({ name: "host", hostPath: { path: "/" } }); }],
  ["unsafe sysctl", (s) => {
    s.securityContext.sysctls = [{ name: "kernel.msgmax", value: "1" }];
  }],
  ["SELinux spc_t", (s) => { s.securityContext.seLinuxOptions = { type: "spc_t" }; }],
];

async function main(examplePath) {
  const faults = [];
  const docs = YAML.parseAllDocuments(fs.readFileSync(examplePath, "utf8")).map((doc) => {
    if (doc.errors.length) throw new Error(`${examplePath}: ${doc.errors[0].message}`);
    return doc.toJS();
  });
  for (const doc of docs) {
    const entry = kModels[`${doc.apiVersion}/${doc.kind}`];
    if (!entry) {
      faults.push(`an object of kind ${doc.apiVersion} ${doc.kind}, unknown to this check`);
      continue;
    }
    try {
      new entry.model(doc).validate();
    } catch (err) {
      faults.push(`${doc.kind} ${doc.metadata?.name}: ${err.message}`);
    }
  }
  const pod = docs.find((d) => d.kind === "Pod");
  const monitor = docs.find((d) => d.kind === "PodMonitor");
  if (!pod) throw new Error(`${examplePath} holds no Pod`);
  if (!monitor) faults.push("no PodMonitor");
  if (!faults.length) faults.push(...typeFaults(docs));
  faults.push(...restrictedViolations(pod));
  faults.push(...layoutFaults(pod, monitor));
  console.log(`check_example: ${docs.length} objects, ` +
    `${allContainers(pod.spec).length} containers checked against "restricted"`);

  // The rules against faults they must catch, once the example itself passes
  // (the mutations find its containers where the layout check put them).
  if (faults.length) return report(faults);
  for (const [name, mutate] of kMutations) {
    const copy = structuredClone(pod);
    mutate(copy.spec, copy.spec.containers.find((c) => c.name === "envoy"),
      copy.spec.initContainers.find((c) => c.name === kProcessor));
    const found = restrictedViolations(copy);
    if (!found.length) faults.push(`the rules let a Pod with ${name} pass`);
    else console.log(`check_example: ${name}: ${found[0]}`);
  }

  const envoy = pod.spec.containers.find((c) => c.name === "envoy");
  const { requestLine, sleepSeconds } = await runPreStop(envoy);
  console.log(`check_example: preStop sent ${JSON.stringify(requestLine)}, slept ${sleepSeconds}`);
  if (!/^POST \/drain_listeners\?graceful(&\S*)? HTTP\/1\.1$/.test(requestLine)) {
    faults.push(`Envoy's preStop did not ask for a graceful drain: ${requestLine}`);
  }
  const waited = sleepSeconds.reduce((a, b) => a + b, 0);
  const drain = Number(flagValue(envoy.args, "--drain-time-s") ?? 600);
  if (!(waited >= drain)) faults.push(`the preStop waits ${waited} s, Envoy drains for ${drain} s`);
  const grace = pod.spec.terminationGracePeriodSeconds ?? 30;
  if (!(grace > waited + kProcessorStopSeconds)) {
    faults.push(`a grace period of ${grace} s does not cover Envoy's drain (${waited} s) and ` +
      `the processor's stop (${kProcessorStopSeconds} s)`);
  }

  return report(faults);
}

function report(faults) {
  for (const fault of faults) console.log(`FAIL: ${fault}`);
  console.log(faults.length ? "check_example: failed" : "check_example: passed");
  return faults.length ? 1 : 0;
}

process.exitCode = await main(process.argv[2]);
