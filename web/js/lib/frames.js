// Transport pieces: paths to another computer and the event-stream reader.

// A path of this device's node as it goes to the computer opened from this device.
export function viaPath(path, via) {
  if (!via || !path.startsWith("/api/")) return path;
  if (path.startsWith("/api/account/") || path.startsWith("/api/update/") || path.startsWith("/api/via/")) return path;
  return "/api/via/" + encodeURIComponent(via) + path;
}

// The event-stream reader: text in, the JSON values of complete frames out.
export class FrameReader {
  constructor() {
    this.buffer = "";
  }
  push(text) {
    this.buffer += text.replace(/\r\n/g, "\n");
    const values = [];
    let end;
    while ((end = this.buffer.indexOf("\n\n")) >= 0) {
      const frame = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 2);
      for (const line of frame.split("\n")) {
        if (!line.startsWith("data:")) continue;
        try {
          values.push(JSON.parse(line.slice(5).trim()));
        } catch {
          // Frames that are not JSON are skipped.
        }
      }
    }
    return values;
  }
}

// What the live poll compares: the message count and the last message id.
export const liveStampOf = (live) => `${live.count}|${live.last ?? ""}`;
