// Replaces the page with an error screen after a rendering failure; "Try Again" mounts anew.
import { Component, Fragment, type ErrorInfo, type ReactNode } from "react";
import { Power, RefreshCw, TriangleAlert } from "lucide-react";
import { restartApplication } from "@/bridge/commands";
import { callHost } from "@/components/notifications/reportFailure";
import { Button } from "@/components/ui/button";

interface State {
  hasError: boolean;
  error: Error | null;
  errorInfo: ErrorInfo | null;
  mount: number;
}

export class ErrorBoundary extends Component<{ children?: ReactNode }, State> {
  state: State = { hasError: false, error: null, errorInfo: null, mount: 0 };

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { hasError: true, error };
  }

  componentDidCatch(error: Error, errorInfo: ErrorInfo): void {
    console.error("ErrorBoundary caught an error:", error, errorInfo);
    console.error("Error details:", {
      message: error?.message,
      stack: error?.stack,
      componentStack: errorInfo?.componentStack,
    });
    this.setState({ errorInfo });
  }

  private retry = () => this.setState((s) => ({ hasError: false, error: null, errorInfo: null, mount: s.mount + 1 }));

  render() {
    if (!this.state.hasError) return <Fragment key={this.state.mount}>{this.props.children}</Fragment>;
    const { error } = this.state;
    return (
      <div className="flex h-screen items-center justify-center bg-background p-6">
        <div role="alert" className="w-full max-w-xl rounded-lg border border-border bg-panel p-6 shadow-lg">
          <div className="mb-4 flex items-center gap-3">
            <TriangleAlert className="h-6 w-6 text-destructive" aria-hidden />
            <h1 className="text-lg font-semibold">Something went wrong</h1>
          </div>
          <p className="mb-4 text-sm text-muted-foreground">
            The application encountered an unexpected error. This might be due to an infinite update loop or other React
            issue.
          </p>
          {error && (
            <details className="mb-4 text-xs">
              <summary className="cursor-pointer">Error Details</summary>
              <p className="mt-2">
                <strong>Message:</strong> {error.message}
              </p>
              {error.stack && (
                <>
                  <p className="mt-2">
                    <strong>Stack:</strong>
                  </p>
                  <pre className="max-h-48 overflow-auto rounded bg-background p-2 select-text">{error.stack}</pre>
                </>
              )}
            </details>
          )}
          <div className="flex gap-2">
            <Button onClick={this.retry}>
              <RefreshCw className="h-4 w-4" aria-hidden />
              Try Again
            </Button>
            <Button variant="outline" onClick={() => void callHost("Could not relaunch the application:", restartApplication)}>
              <Power className="h-4 w-4" aria-hidden />
              Relaunch App
            </Button>
          </div>
          <p className="mt-4 text-xs text-muted-foreground">
            If this error persists, please check the developer console for more details.
          </p>
        </div>
      </div>
    );
  }
}
