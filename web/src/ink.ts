// Placeholder for the annotation overlay: a transparent canvas that fills the window.
import './style.css';

const canvas = document.getElementById('ink') as HTMLCanvasElement | null;
function fit(): void {
  if (!canvas) return;
  canvas.width = window.innerWidth;
  canvas.height = window.innerHeight;
}
window.addEventListener('resize', fit);
fit();
