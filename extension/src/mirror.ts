// The mirror of the desktop program's download list, kept from the "subscribe" reply and the
// "added", "update" and "removed" broadcasts.

export interface WireDownload {
  id: string;
  url: string;
  page: string;
  title: string;
  kind: string;
  label: string;
  status: string;
  path: string;
  name: string;
  size: number;
  done: number;
  error: string;
  [key: string]: unknown;
}

export interface Captions {
  how: string;
  language: string;
}

export class Mirror {
  downloads: WireDownload[] = [];
  skipKey = "Delete";
  captions: Captions | null = null;
  appBuild = "";

  // The reply to "subscribe".
  subscribed(reply: { downloads?: WireDownload[] | null; extension_build?: string; config?: any }): void {
    this.downloads = Array.isArray(reply.downloads) ? [...reply.downloads] : [];
    if (typeof reply.extension_build === "string") this.appBuild = reply.extension_build;
    if (reply.config) this.config(reply.config);
  }

  // A broadcast frame; true when it changed the list.
  apply(frame: { type?: string; download?: WireDownload; id?: string; config?: any }): boolean {
    switch (frame.type) {
      case "added":
        if (!frame.download) return false;
        this.downloads = [frame.download, ...this.downloads.filter((d) => d.id !== frame.download!.id)];
        return true;
      case "update": {
        if (!frame.download) return false;
        const at = this.downloads.findIndex((d) => d.id === frame.download!.id);
        if (at >= 0) this.downloads[at] = frame.download;
        else this.downloads.unshift(frame.download);
        return true;
      }
      case "removed": {
        const id = frame.id ?? frame.download?.id;
        const before = this.downloads.length;
        this.downloads = this.downloads.filter((d) => d.id !== id);
        return this.downloads.length !== before;
      }
      case "config":
        if (frame.config) this.config(frame.config);
        return false;
    }
    return false;
  }

  private config(c: { skip_key?: unknown; captions?: { how?: unknown; language?: unknown } }): void {
    if (typeof c.skip_key === "string") this.skipKey = c.skip_key;
    if (c.captions && typeof c.captions.language === "string") {
      this.captions = { how: String(c.captions.how ?? ""), language: c.captions.language };
    }
  }

  get(id: string): WireDownload | undefined {
    return this.downloads.find((d) => d.id === id);
  }

  // The toolbar badge's colour: green while anything downloads.
  badgeColor(): string {
    return this.downloads.some((d) => d.status === "downloading") ? "#2e7d32" : "#ef6c00";
  }
}
